"""Other Python threads beside a long call: how long a thread ticking every
millisecond waits at most during a scan or a line count; a scan's time beside
a thread busy in Python against its time alone (and, to tell what the GIL
costs from what sharing the cores costs, beside a busy process); and a scan
with a progress callback against one without.

Every run is a fresh process (and, on sshfs, a fresh mount), as a scan is in
the other cases."""

from __future__ import annotations

import contextlib
import subprocess
import sys
from pathlib import Path
from typing import Callable

from contenders import SCAN_CHILD, interleave, timed_child
from report import TICK_TABLE, Results

# The ticking thread's longest interval between ticks while the call ran:
# 1 ms of sleep plus however long it waited to run again.
TICK_CHILD = """
import sys, threading, time, libtarnex
what, arg = sys.argv[1:3]
call = libtarnex.populate_data if what == "scan" else libtarnex.line_count
stamps = []
stop = threading.Event()
def tick():
    while not stop.is_set():
        stamps.append(time.perf_counter())
        time.sleep(0.001)
ticker = threading.Thread(target=tick)
ticker.start()
time.sleep(0.02)
start = time.perf_counter()
call(arg)
end = time.perf_counter()
time.sleep(0.005)  # a tick after the call, ending the interval it ended in
stop.set()
ticker.join()
print(max(b - a for a, b in zip(stamps, stamps[1:]) if b > start and a < end))
"""

BUSY_THREAD_CHILD = """
import threading
def spin():
    while True:
        pass
threading.Thread(target=spin, daemon=True).start()
""" + SCAN_CHILD

PROGRESS_CHILD = SCAN_CHILD.replace("libtarnex.populate_data(root)",
                                    "libtarnex.populate_data(root, progress=lambda n, b: None)")


def longest_tick(what: str, arg: str) -> float:
    out = subprocess.run([sys.executable, "-c", TICK_CHILD, what, arg], capture_output=True,
                         text=True, check=True).stdout
    return float(out)


def beside_busy_process(root: str) -> float:
    busy = subprocess.Popen(["sh", "-c", "while :; do :; done"])
    try:
        return timed_child(SCAN_CHILD, root)[0]
    finally:
        busy.kill()
        busy.wait()


def bench_threads(results: Results, tree: str, text: Path, reps: int, tries: int,
                  sshfs: Callable[[], contextlib.AbstractContextManager[str]] | None,
                  sshfs_tries: int = 0) -> None:
    """`sshfs`, when given, makes a fresh mount of a served tree for each of
    `sshfs_tries` tries."""
    goal = 0.02
    results.latency("a scan of the synthetic tree",
                    [longest_tick("scan", tree) for _ in range(tries)], goal, TICK_TABLE)
    if sshfs:
        waits = []
        for _ in range(sshfs_tries):
            with sshfs() as root:
                waits.append(longest_tick("scan", root))
        results.latency("a scan of sshfs at a 1 ms round trip", waits, goal, TICK_TABLE)
    results.latency("a line count of the text file",
                    [longest_tick("line_count", str(text)) for _ in range(tries)], goal, TICK_TABLE)
    times = interleave(reps, {
        "alone": lambda: timed_child(SCAN_CHILD, tree)[0],
        "busy thread": lambda: timed_child(BUSY_THREAD_CHILD, tree)[0],
        "busy process": lambda: beside_busy_process(tree),
        "progress": lambda: timed_child(PROGRESS_CHILD, tree)[0],
    })
    results.add("scan beside a thread busy in Python / alone (synthetic)", times["busy thread"],
                times["alone"])
    results.add("scan beside a busy process / alone (synthetic)", times["busy process"],
                times["alone"])
    results.add("scan beside a thread busy in Python / beside a busy process (synthetic)",
                times["busy thread"], times["busy process"])
    results.add("scan with a progress callback / without (synthetic)", times["progress"],
                times["alone"])
    results.note("threads: a busy process shares the cores as a busy thread does, but not the "
                 "GIL; the ratio of the two is what taking the GIL back costs a scan")
