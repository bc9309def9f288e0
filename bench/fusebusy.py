"""How busy a FUSE server's request threads are while a scan goes through
it. A thread waiting in a read of /dev/fuse has no request; any other
state (running, or blocked on the network, on a reply, on the server's own
locks) is a request in hand. Where every request thread has one for the
whole scan, the server is the limit: no order or number of the scan's
requests would get more out of it.

The threads are sampled from /proc while the scan runs (the scan in a child
process, the sampler here): each sample reads every thread's state and the
system call it is in."""

from __future__ import annotations

import os
import platform
import statistics
import threading
import time
from typing import Callable

# read(2) and splice(2), by which libfuse waits for a request.
_WAITS = {"x86_64": {0, 275}, "aarch64": {63, 76}}.get(platform.machine(), set())


def _fuse_fds(pid: int) -> set[int]:
    fds = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/fuse":
                fds.add(int(fd))
        except OSError:
            pass
    return fds


def _state(pid: int, tid: int) -> tuple[str, list[str]] | None:
    """The thread's scheduler state and the fields of its syscall file."""
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/task/{tid}/syscall") as f:
            return state, f.read().split()
    except (OSError, IndexError):
        return None


def sample(pid: int, run: Callable[[], float], period: float = 0.0002) -> tuple[float, list[float]]:
    """`run()`'s result, and for each request thread of the FUSE server `pid`,
    the share of the samples taken during the run in which it waited for a
    request. The main thread (the session's loop) is not a request thread,
    nor is any thread seen reading something else than /dev/fuse (sshfs's
    reader of the server's replies)."""
    fuse = _fuse_fds(pid)
    waiting: dict[int, int] = {}
    seen: dict[int, int] = {}
    readers: set[int] = set()
    done = threading.Event()

    def sampler() -> None:
        while not done.is_set():
            for entry in os.listdir(f"/proc/{pid}/task"):
                tid = int(entry)
                got = _state(pid, tid)
                if tid == pid or got is None:
                    continue
                state, call = got
                seen[tid] = seen.get(tid, 0) + 1
                if state == "R" or not call or call[0] == "running" or len(call) < 2:
                    continue
                try:
                    nr, fd = int(call[0]), int(call[1], 16)
                except ValueError:
                    continue
                if nr in _WAITS and fd in fuse:
                    waiting[tid] = waiting.get(tid, 0) + 1
                elif nr in _WAITS:
                    readers.add(tid)
            time.sleep(period)

    watcher = threading.Thread(target=sampler, daemon=True)
    watcher.start()
    try:
        result = run()
    finally:
        done.set()
        watcher.join()
    shares = [waiting.get(tid, 0) / n for tid, n in seen.items() if tid not in readers and n]
    return result, shares


def table(label: str, rows: dict[str, tuple[float, list[float]]]) -> str:
    """A markdown table of what sample() found for each contender."""
    lines = [f"| {label}: one scan each, sampled | scan, ms | request threads "
             "| waiting for a request, median | the most idle thread |",
             "|---|---:|---:|---:|---:|"]
    for name, (seconds, shares) in rows.items():
        if not shares:
            lines.append(f"| {name} | {seconds * 1000:.0f} | 0 | | |")
            continue
        lines.append(f"| {name} | {seconds * 1000:.0f} | {len(shares)} "
                     f"| {100 * statistics.median(shares):.0f}% | {100 * max(shares):.0f}% |")
    return "\n".join(lines)
