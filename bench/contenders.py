"""The contenders: libtarnex and its peers, each run the way a user would, and
the interleaved repetitions that time them.

Scans run in a fresh process each time, so every scan starts from an empty
catalog as a user's first one does; they are timed inside that process,
around the call alone (for the Python peers, around the walk and the
building of their list and dict). find, fd and wc are timed around their
whole run, process start included (about a millisecond)."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import shutil
import subprocess
import sys
import time
from typing import Callable

from report import PEERS, Results

SCAN_CHILD = """
import sys, time, libtarnex
root = sys.argv[1]
start = time.perf_counter()
code = libtarnex.populate_data(root)
elapsed = time.perf_counter() - start
print(elapsed, code, libtarnex.get_file_count())
"""

PY_WALK = """
def walk(top):
    records, index = [], {}
    def visit(directory, rel):
        try:
            it = os.scandir(directory)
        except PermissionError:
            return
        with it:
            for entry in it:
                if entry.is_dir(follow_symlinks=False):
                    visit(entry.path, rel + entry.name + "/")
                elif entry.is_file():
                    name, size = rel + entry.name, entry.stat().st_size
                    records.append((name, size))
                    index[name] = size
    visit(top, "")
    return records, index
"""

PY_WALK_CHILD = (
    "import os, sys, time\n"
    + PY_WALK
    + """
start = time.perf_counter()
records, index = walk(sys.argv[1])
elapsed = time.perf_counter() - start
print(elapsed, 0, len(records))
"""
)

# scandir-rs as its documentation shows it: iterate over a Scandir, whose
# entries carry the path relative to the root and the lstat size, keeping the
# regular files.
SCANDIR_RS_CHILD = """
import sys, time
from scandir_rs import Scandir
root = sys.argv[1]
start = time.perf_counter()
records, index = [], {}
for entry in Scandir(root):
    if entry.is_file:
        name, size = entry.path, entry.st_size
        records.append((name, size))
        index[name] = size
elapsed = time.perf_counter() - start
print(elapsed, 0, len(records))
"""

# Growth of the peak RSS over the scan: the kernel's high-water mark is reset
# to the current RSS first, so memory freed earlier in the process (imports)
# cannot hide part of the growth.
MEMORY_CHILD = (
    "import os, sys\n"
    + PY_WALK
    + """
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
root, which = sys.argv[1], sys.argv[2]
if which == "libtarnex":
    import libtarnex
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
if which == "libtarnex":
    libtarnex.populate_data(root)
    count = libtarnex.get_file_count()
else:
    records, index = walk(root)
    count = len(records)
print((status("VmHWM") - before) / count, count)
"""
)


def fd_command() -> str | None:
    """fd is packaged as fdfind on Debian; another program may be called fd."""
    for name in ("fdfind", "fd"):
        path = shutil.which(name)
        if path and version([path, "--version"]).startswith(("fd ", "fdfind ")):
            return path
    return None


def scandir_rs_version() -> str | None:
    if importlib.util.find_spec("scandir_rs") is None:
        return None
    return importlib.metadata.version("scandir-rs")


def version(argv: list[str]) -> str:
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout
    except OSError:
        return ""
    return out.splitlines()[0].strip() if out else ""


# --- measuring -----------------------------------------------------------------------


def timed_child(code: str, *args: str, prefix: tuple[str, ...] = ()) -> tuple[float, int]:
    out = subprocess.run(
        [*prefix, sys.executable, "-c", code, *args], capture_output=True, text=True, check=True
    ).stdout.split()
    return float(out[0]), int(out[2])


def timed_command(argv: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def interleave(reps: int, contenders: dict, warm_up: bool = True) -> dict[str, list[float]]:
    """Runs each contender once per repetition, in turn; one warm-up first.
    The order rotates between repetitions, so that no contender always
    follows the same one (a memory-hungry run leaves the kernel work to do
    for whoever comes next)."""
    if warm_up:
        for fn in contenders.values():
            fn()
    names = list(contenders)
    times: dict[str, list[float]] = {name: [] for name in names}
    for rep in range(reps):
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            times[name].append(contenders[name]())
    return times


class Scans:
    """How to run one scan of a tree by libtarnex and by each peer present."""

    def __init__(self, fd: str | None, scandir_rs: bool) -> None:
        self.fd = fd
        self.scandir_rs = scandir_rs

    def commands(self, root: str) -> dict[str, list[str]]:
        argv = {"find": ["find", root, "-type", "f", "-printf", "%P\t%s\n"]}
        if self.fd:
            # A size filter makes fd stat every file, as the others do.
            argv["fd"] = [self.fd, "-t", "f", "-u", "-S", "-100t", "", root]
        return argv

    def contenders(self, root: str, python: bool = True) -> dict[str, Callable[[], float]]:
        runs: dict[str, Callable[[], float]] = {
            "libtarnex": lambda: timed_child(SCAN_CHILD, root)[0],
        }
        for name, argv in self.commands(root).items():
            runs[name] = lambda argv=argv: timed_command(argv)
        if self.scandir_rs:
            runs["scandir-rs"] = lambda: timed_child(SCANDIR_RS_CHILD, root)[0]
        if python:
            runs["python"] = lambda: timed_child(PY_WALK_CHILD, root)[0]
        return runs


def add_scan_ratios(results: Results, times: dict[str, list[float]], label: str) -> None:
    """libtarnex's scan against each peer's, figures labelled `label`."""
    for peer in times:
        if peer != "libtarnex":
            results.add(f"scan / {PEERS[peer]}{label}", times["libtarnex"], times[peer])


def bench_scan(results: Results, scans: Scans, label: str, root: str, reps: int) -> None:
    add_scan_ratios(results, interleave(reps, scans.contenders(root)), f" ({label})")
