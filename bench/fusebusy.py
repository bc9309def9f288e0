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
import statistics
import threading
import time
from typing import Callable


def _syscall_fields(tid: int, pid: int | None = None) -> list[str] | None:
    where = f"/proc/{pid}/task/{tid}" if pid else f"/proc/self/task/{tid}"
    try:
        with open(f"{where}/syscall") as f:
            return f.read().split()
    except OSError:
        return None


def wait_calls() -> tuple[set[int], str | None]:
    """The numbers of read(2) and splice(2), the calls libfuse waits for a
    request in, as this kernel shows them: learnt from a thread of ours
    blocked in each (numbers differ from one architecture to another).
    Empty, with the reason, where the threads' calls cannot be read."""
    calls: set[int] = set()
    for use_splice in (False, True):
        r, w = os.pipe()
        r2, w2 = os.pipe()
        ids: list[int] = []

        def block() -> None:
            ids.append(threading.get_native_id())
            try:
                if use_splice:
                    os.splice(r, w2, 1)
                else:
                    os.read(r, 1)
            except OSError:
                pass

        t = threading.Thread(target=block, daemon=True)
        t.start()
        try:
            for _ in range(200):
                time.sleep(0.005)
                fields = _syscall_fields(ids[0]) if ids else None
                if fields and fields[0] not in ("running", "-1"):
                    try:
                        calls.add(int(fields[0]))
                    except ValueError:
                        pass
                    break
        finally:
            os.write(w, b"x")
            t.join()
            for fd in (r, w, r2, w2):
                os.close(fd)
        if not calls:
            return set(), "the system calls of threads cannot be read from /proc here"
    return calls, None


def classify(state: str, call: list[str] | None, is_fuse: Callable[[int], bool],
             waits: set[int]) -> str:
    """What one sample of a thread says: "waiting" for a request (blocked
    in a read of /dev/fuse), "reader" (blocked reading anything else: sshfs's
    reader of replies), "busy" otherwise, or "unknown"."""
    if state == "R":
        return "busy"
    if not call or call[0] == "running":
        return "busy" if call else "unknown"
    try:
        nr, fd = int(call[0]), int(call[1], 16)
    except (ValueError, IndexError):
        return "unknown"
    if nr not in waits:
        return "busy"
    return "waiting" if is_fuse(fd) else "reader"


def sample(pid: int, run: Callable[[], float], waits: set[int],
           period: float = 0.0002) -> tuple[float, list[float]]:
    """`run()`'s result (the seconds the scan took), and for each request
    thread of the FUSE server `pid` the share of the samples in which it
    waited for a request. Only the samples of the scan's last `run()`
    seconds count: a scan in a child process starts its clock after its
    interpreter has loaded, while the server waits. The main thread (the
    session's loop) is not a request thread, nor is any thread seen
    reading something else than /dev/fuse."""
    fuse: set[int] = set()

    def is_fuse(fd: int) -> bool:
        # Read again for one not seen yet: a server may open /dev/fuse
        # once more for each of its threads.
        if fd not in fuse:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/fuse":
                    fuse.add(fd)
            except OSError:
                pass
        return fd in fuse

    samples: list[tuple[float, int, str]] = []
    done = threading.Event()

    def sampler() -> None:
        while not done.is_set():
            try:
                tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
            except FileNotFoundError:
                return  # the server is gone: what was sampled stands
            at = time.perf_counter()
            for tid in tids:
                if tid == pid:
                    continue
                try:
                    with open(f"/proc/{pid}/task/{tid}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except (OSError, IndexError):
                    continue
                samples.append((at, tid, classify(state, _syscall_fields(tid, pid), is_fuse, waits)))
            time.sleep(period)

    watcher = threading.Thread(target=sampler, daemon=True)
    watcher.start()
    try:
        seconds = run()
    finally:
        ended = time.perf_counter()
        done.set()
        watcher.join()
    readers = {tid for _, tid, what in samples if what == "reader"}
    seen: dict[int, int] = {}
    waiting: dict[int, int] = {}
    for at, tid, what in samples:
        if at < ended - seconds or tid in readers or what == "unknown":
            continue
        seen[tid] = seen.get(tid, 0) + 1
        waiting[tid] = waiting.get(tid, 0) + (what == "waiting")
    return seconds, [waiting[tid] / n for tid, n in seen.items()]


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
