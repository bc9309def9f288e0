"""What a test run leaves running: every process below the pytest process,
and every mount under the temp directories the suite's mounts use. The
pytest process is made the reaper of its orphans (a process whose parent
died, an xdist worker that crashed under a test included, comes back to it
rather than to init), so that nothing a test started gets lost."""

from __future__ import annotations

import ctypes
import os
import subprocess
import tempfile
import time
from pathlib import Path

from mounts.processes import descendants, kill, which

PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def alive(pid: int) -> bool:
    """Whether `pid` runs: an orphan that has exited, and that nobody reaps,
    stays listed as a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def _command(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def processes() -> list[int]:
    """Live processes below this one."""
    return [p for p in descendants(os.getpid()) if alive(p)]


def mounts(roots: list[Path]) -> set[str]:
    """Mountpoints made by the suite's mounts (in directories named
    libtarnex-*) or below any of `roots`."""
    prefixes = [os.path.join(os.path.realpath(r), "") for r in roots]
    found = set()
    with open("/proc/self/mounts", "rb") as f:
        for line in f:
            # Mount tables escape spaces and the like in octal.
            point = line.split()[1].decode("unicode_escape")
            if "/libtarnex-" in point or any(point.startswith(p) for p in prefixes):
                found.add(point)
    return found


def default_roots() -> list[Path]:
    return [Path(tempfile.gettempdir())]


def collect(mounts_before: set[str], roots: list[Path], wait: float = 5) -> list[str]:
    """Stops whatever is left and says what it was. Processes still going
    away (the workers of the run, just told to end) get `wait` seconds."""
    deadline = time.monotonic() + wait
    while (left := processes()) and time.monotonic() < deadline:
        time.sleep(0.05)
    found = [f"process {pid}: {_command(pid)}" for pid in left]
    kill(left)
    points = sorted(mounts(roots) - mounts_before)
    fusermount = which("fusermount3") or which("fusermount")
    for point in points:
        found.append(f"mount {point}")
        for cmd in ([fusermount, "-uz", point] if fusermount else None, ["umount", "-l", point]):
            if cmd and subprocess.run(cmd, capture_output=True, timeout=60).returncode == 0:
                break
    return found
