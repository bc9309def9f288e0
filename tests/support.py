"""Test helpers: a tree builder, a reference walk, and a child-process runner.

The reference walk is the behaviour the module must match byte for byte: a
depth-first os.scandir walk in listing order that records regular files,
follows links only to find out whether they end at a regular file (and then
records the target's path relative to the resolved root), never enters a link
to a directory, and passes over directories it may not read.
"""

from __future__ import annotations

import contextlib
import os
import random
import stat
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Callable, Iterator, Optional, Union

# A build other than the installed one (the sanitizer build) can be put first.
_override = os.environ.get("LIBTARNEX_PATH")
if _override:
    sys.path.insert(0, _override)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (_override, os.environ.get("PYTHONPATH")) if p
    )

import libtarnex  # noqa: E402

# AddressSanitizer reserves its heap up front, so a limit on memory cannot
# make an allocation fail under it.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# --- trees from literals -----------------------------------------------------


class Link:
    """A symbolic link in a tree literal; the target is used verbatim."""

    def __init__(self, target: Union[str, bytes]):
        self.target = os.fsencode(target)


class Fifo:
    """A named pipe in a tree literal."""


class Sparse:
    """A file of `size` bytes that takes no space on disk."""

    def __init__(self, size: int):
        self.size = size


def chains(count: int, depth: int, leaf: dict) -> dict:
    """A tree literal of `count` chains of `depth` nested directories, each
    level holding `leaf`. However many workers scan it, no more than `count`
    directories can be listed at once: a slowed scan of it takes about
    `depth` times the slowed calls of one level, on any machine."""
    def chain(level: int) -> dict:
        return {**leaf, f"n{level}": chain(level + 1)} if level + 1 < depth else dict(leaf)
    return {f"c{i}": chain(0) for i in range(count)}


def make_tree(root: Union[Path, bytes, str], spec: dict) -> bytes:
    """Builds `spec` under `root`: bytes or str is a file with that content,
    a dict a directory, Link/Fifo/Sparse what they say. Returns root as bytes."""
    root_b = os.fsencode(root)
    os.makedirs(root_b, exist_ok=True)
    for name, entry in spec.items():
        path = os.path.join(root_b, os.fsencode(name))
        if isinstance(entry, dict):
            make_tree(path, entry)
        elif isinstance(entry, Link):
            os.symlink(entry.target, path)
        elif isinstance(entry, Fifo):
            os.mkfifo(path)
        elif isinstance(entry, Sparse):
            with open(path, "wb") as f:
                f.truncate(entry.size)
        else:
            data = entry.encode() if isinstance(entry, str) else entry
            with open(path, "wb") as f:
                f.write(data)
    return root_b


def make_deep(base: Union[Path, str], depth: int, name: str = "d" * 20) -> str:
    """A chain of `depth` directories below `base` with a 2-byte file "leaf" at
    the bottom, built relative to descriptors so it may exceed PATH_MAX.
    Returns the leaf's path relative to `base`."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
        leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, dir_fd=fd)
        os.write(leaf, b"12")
        os.close(leaf)
    finally:
        os.close(fd)
    return "/".join([name] * depth + ["leaf"])


# --- the reference walk --------------------------------------------------------


class _WalkFailed(Exception):
    pass


def reference_scan(
    root: Union[str, bytes, Path], failing: Optional[Callable[[bytes], bool]] = None
) -> tuple[int, list[tuple[bytes, int]]]:
    """(code, [(name, size), ...]) as a scan of `root` must give them. With
    `failing`, the status query of every entry whose name it accepts fails, as
    where each entry is queried (listings without types): the walk stops there."""
    root_b = os.fsencode(root)
    try:
        st = os.stat(root_b)
    except (FileNotFoundError, NotADirectoryError):
        return -1, []
    except OSError:
        return -3, []
    if not stat.S_ISDIR(st.st_mode):
        return -2, []
    records: list[tuple[bytes, int]] = []
    canonical_root = os.path.realpath(root_b)

    def walk(directory: bytes, rel: bytes) -> None:
        try:
            it = os.scandir(directory)
        except PermissionError:
            return
        except OSError as e:
            raise _WalkFailed from e
        with it:
            for entry in it:
                if failing is not None and failing(entry.name):
                    raise _WalkFailed
                if entry.is_symlink():
                    try:
                        target = os.stat(entry.path)
                    except (FileNotFoundError, NotADirectoryError):
                        continue
                    except OSError as e:
                        raise _WalkFailed from e
                    if stat.S_ISREG(target.st_mode):
                        name = os.path.relpath(os.path.realpath(entry.path), canonical_root)
                        records.append((name, target.st_size))
                elif entry.is_dir(follow_symlinks=False):
                    walk(entry.path, rel + entry.name + b"/")
                elif entry.is_file(follow_symlinks=False):
                    records.append((rel + entry.name, entry.stat().st_size))

    try:
        walk(root_b, b"")
    except _WalkFailed:
        return -3, records
    return 0, records


def reference_line_count(data: bytes) -> int:
    """Newline bytes, plus one for a last line without one."""
    return data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)


# --- reading the catalog back ---------------------------------------------------


def name_bytes(index: int) -> bytes:
    """The name at `index` as its raw bytes, valid UTF-8 or not."""
    try:
        return libtarnex.get_file_name(index).encode()
    except UnicodeDecodeError as e:
        return e.object


def catalog() -> list[tuple[bytes, int]]:
    return [(name_bytes(i), libtarnex.get_file_size(i)) for i in range(libtarnex.get_file_count())]


def scan(root: Union[str, bytes, Path]) -> tuple[int, list[tuple[bytes, int]]]:
    arg = root if isinstance(root, (str, bytes, bytearray)) else str(root)
    return libtarnex.populate_data(arg), catalog()


# --- child processes -------------------------------------------------------------


# For the code of a child that checks what a call left behind: its open
# descriptors, and its threads (one just joined may stay listed for a moment,
# so a count that is expected is waited for). Needs os and time imported.
CHILD_LEFTOVERS = """
def fds(): return sorted(os.listdir("/proc/self/fd"))
def tasks(expected=None):
    for _ in range(100):
        n = len(os.listdir("/proc/self/task"))
        if expected is None or n == expected:
            break
        time.sleep(0.01)
    return n
"""


def run_child(
    code: str,
    *,
    prefix: tuple[str, ...] = (),
    python: str = sys.executable,
    cwd: Union[str, Path, None] = None,
    timeout: float = 300,
) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter, so that a crash is a failed test."""
    return subprocess.run(
        [*prefix, python, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )


def preloading(library: str) -> tuple[str, ...]:
    """A child's command prefix that preloads `library` too (after whatever
    is preloaded already: the sanitizers' runtime)."""
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), library) if p)
    return ("env", f"LD_PRELOAD={preload}")


def child_ok(code: str, **kw) -> str:
    """Runs `code` in a child that must exit 0; returns its standard output."""
    proc = run_child(code, **kw)
    assert proc.returncode == 0, f"child exited {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


# Dropping these capabilities makes root obey file modes, so permission
# cases are real even when the suite runs as root.
UNPRIVILEGED = ("setpriv", "--bounding-set=-dac_override,-dac_read_search")


@contextlib.contextmanager
def unsearchable(dirs: list[Path]) -> Iterator[None]:
    """Directories that may be listed but not searched (mode 0600), for as
    long as the block runs: every status query below them fails."""
    for d in dirs:
        os.chmod(d, 0o600)
    try:
        yield
    finally:
        for d in dirs:
            os.chmod(d, 0o755)


# --- larger random trees -------------------------------------------------------------


def random_tree(
    seed: int, files: int = 1500, dirs: int = 60, links: int = 80, loops: int = 0
) -> dict:
    """A tree literal big enough to keep several threads busy: `files` files in
    `dirs` nested directories, links of every kind (to files and directories
    inside and outside, beside them, dangling, through other links) and
    `loops` links to themselves, each at a random place. Links outside
    expect a file "outside.txt" beside the root."""
    rng = random.Random(seed)
    root: dict = {}
    folders = [root]
    paths = [""]
    for i in range(dirs):
        k = rng.randrange(len(folders))
        child: dict = {}
        folders[k][f"d{i}"] = child
        folders.append(child)
        paths.append(f"{paths[k]}d{i}/")
    file_paths = []
    for i in range(files):
        k = rng.randrange(len(folders))
        folders[k][f"f{i}"] = b"x" * rng.randrange(0, 40)
        file_paths.append(paths[k] + f"f{i}")
    link_paths = []
    for i in range(links):
        k = rng.randrange(len(folders))
        up = "../" * paths[k].count("/")
        kind = rng.choice(["file", "file", "dir", "dangling", "outside", "chain", "dotted",
                           "sibling"])
        if kind == "sibling":  # a bare name: a file, directory or link beside it, or nothing
            target = rng.choice([*folders[k], "missing"])
        elif kind == "file":
            target = up + rng.choice(file_paths)
        elif kind == "dir":
            target = up + rng.choice(paths[1:] or [""]) or "."
        elif kind == "dangling":
            target = up + "no/such/file"
        elif kind == "outside":
            target = up + "../outside.txt"
        elif kind == "chain" and link_paths:
            target = up + rng.choice(link_paths)
        else:  # down a directory and back up again before the file
            p = rng.choice(paths)
            target = up + "./" + p + "../" * p.count("/") + rng.choice(file_paths)
        folders[k][f"l{i}"] = Link(target)
        link_paths.append(paths[k] + f"l{i}")
    for i in range(loops):
        folders[rng.randrange(len(folders))][f"loop{i}"] = Link(f"loop{i}")
    return root
