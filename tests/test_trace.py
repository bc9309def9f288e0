"""The trace of a scan's schedule (the driver's trace:PATH:FILE) and the
benchmark's report on it (bench/trace.py): every directory in walk order
with its parent, times that follow one another, and a replay that on one
core is the work."""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path

import pytest

from native_driver import run
from support import make_tree, random_tree

BENCH_TRACE = Path(__file__).resolve().parent.parent / "bench" / "trace.py"


@pytest.fixture(scope="module")
def report():
    # Loaded by path: `trace` is also a module of the standard library.
    spec = importlib.util.spec_from_file_location("bench_trace", BENCH_TRACE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def reference_dirs(root: Path) -> list[tuple[bytes, bytes | None]]:
    """Every directory below `root` in walk order (depth first, listing
    order; links not followed), with its parent, as names below the root."""
    out: list[tuple[bytes, bytes | None]] = [(b"", None)]

    def walk(path: bytes, rel: bytes) -> None:
        with os.scandir(path) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    name = rel + e.name.encode() if isinstance(e.name, str) else rel + e.name
                    out.append((name, rel.rstrip(b"/")))
                    walk(e.path, name + b"/")

    walk(os.fsencode(root), b"")
    return out


@pytest.mark.parametrize("workers", [0, 2, 15])
def test_the_trace_covers_every_directory_and_its_replay_on_one_core_is_its_work(
    tmp_path, driver, report, workers
):
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    # A wide directory too, whose entries idle workers help to measure.
    make_tree(root, {**random_tree(7, files=2000, dirs=150),
                     "wide": {f"w{i}": "x" for i in range(1500)}})
    out = tmp_path / "trace.jsonl"
    _, lines = run(driver, f"workers:{workers}", f"trace:{root}:{out}", f"scan:{root}")
    assert lines[0].split()[:2] == [b"trace", b"0"]
    t = report.load(out)
    assert t.head["code"] == 0 and t.head["workers"] == workers and not t.others
    got = [(os.fsencode(d["name"]),
            None if d["parent"] < 0 else os.fsencode(t.dirs[d["parent"]]["name"]))
           for d in t.dirs]
    assert got == reference_dirs(root)
    threads = {d["thread"] for d in t.dirs}
    assert threads == {-1} if workers == 0 else threads <= set(range(workers))
    for d in t.dirs:
        parent = t.dirs[d["parent"]] if d["parent"] >= 0 else None
        assert d["tries"] == 1 and d["reason"] in ("none", *report.REASONS)
        assert (parent["end"] if parent else 0) <= d["queued"] <= d["start"] <= d["end"]
        assert d["end"] - d["start"] == d["job"] > 0
        assert d["arrived"] <= d["resumed"] <= d["left"] <= t.head["total"]
        assert d["own"] >= 0 and d["gap"] >= 0 and report.waited(d) >= 0
        if parent:
            assert parent["resumed"] <= d["arrived"] and d["left"] <= parent["left"]
        if workers == 0:
            assert d["reason"] == "ran itself" and d["helped"] == 0
    # The walk's time is its waits and its serial work, nothing else.
    walked = t.serial + sum(report.waited(d) for d in t.dirs)
    walked += sum(d["job"] for d in t.dirs if d["reason"] == "ran itself")
    assert walked == t.head["total"]
    span, path = report.span(t)
    replays = {n: report.replay(t, n) for n in report.CORES}
    assert replays[1] == t.work
    assert all(span <= m + 1 and m <= t.work + 1 for m in replays.values())
    # A chain of jobs from the root down, or none where the walk alone is the span.
    assert path[:1] in ([], [0]) and all(t.dirs[b]["parent"] == a for a, b in zip(path, path[1:]))
    assert "span / work" in report.report(t, "the tree")
