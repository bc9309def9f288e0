"""The benchmark's generated inputs: a synthetic source tree and a text file.
Both are built once under the work directory and reused by later runs."""

from __future__ import annotations

import random
from pathlib import Path


def make_source_tree(root: Path, files: int, seed: int = 1) -> Path:
    """A tree shaped like a source checkout: nested packages of source files
    with lognormal sizes (sparse, so it costs no disk), plus a .git-like store
    of many small objects. Built once and reused."""
    done = root / ".complete"
    if done.exists():
        return root
    rng = random.Random(seed)
    exts = [".c", ".h", ".py", ".cpp", ".md", ".txt", ".json", ".rs", ".go", ".js"]
    words = ["core", "util", "io", "net", "parse", "test", "api", "model", "view", "db",
             "auth", "cache", "config", "log", "http", "json", "sched", "mem", "fs", "cli"]
    made = 0

    def new_file(path: Path) -> None:
        nonlocal made
        with open(path, "wb") as f:
            f.truncate(min(int(rng.lognormvariate(8, 1.5)), 50_000_000))
        made += 1

    objects = root / ".git" / "objects"
    for i in range(files // 5):
        d = objects / f"{i % 256:02x}"
        d.mkdir(parents=True, exist_ok=True)
        new_file(d / f"{rng.getrandbits(152):038x}")

    def package(path: Path, depth: int) -> None:
        path.mkdir(parents=True, exist_ok=True)
        for _ in range(rng.randint(8, 30)):
            if made >= files:
                return
            new_file(path / f"{rng.choice(words)}_{rng.choice(words)}{rng.choice(exts)}")
        if depth < 6:
            for _ in range(rng.randint(2, 5)):
                if made >= files:
                    return
                package(path / f"{rng.choice(words)}{rng.randint(0, 99)}", depth + 1)

    top = 0
    while made < files:
        package(root / f"{rng.choice(['src', 'lib', 'tests', 'docs', 'tools'])}{top}", 1)
        top += 1
    done.touch()
    return root


def make_text_file(path: Path, size: int, seed: int = 2) -> Path:
    """Text of at least `size` bytes with lines of typical lengths (0 to ~120)."""
    if path.exists() and path.stat().st_size >= size:
        return path
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 10)))
             for _ in range(3000)]
    lines = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 16))) for _ in range(50_000)]
    block = ("\n".join(lines) + "\n").encode()
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)
    return path
