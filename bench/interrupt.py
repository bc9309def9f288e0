"""How long a long call takes to give way to a signal: the time from SIGINT,
sent at a random moment during the call, to KeyboardInterrupt in the caller.

The call runs on the main thread of a child, as a user's would; the parent
sends SIGINT and the child notes when the exception reached it. Both read
CLOCK_MONOTONIC, which is one clock for the whole machine. The moment is
drawn uniformly from the middle nine tenths of the call's length, measured
once first; a try whose call ended before the signal (it ran faster that
time) is drawn again."""

from __future__ import annotations

import random
import select
import signal
import subprocess
import sys
import time
from contextlib import AbstractContextManager, nullcontext
from typing import Callable

CHILD = """
import signal, sys, time, libtarnex
# As in an interactive session, whatever the benchmark inherited (a job
# started in the background has SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
what, arg, mode = sys.argv[1:4]
call = libtarnex.populate_data if what == "scan" else libtarnex.line_count
ended = None
print("start", time.monotonic(), flush=True)
try:
    call(arg)
    ended = time.monotonic()
    if mode == "interrupt":
        time.sleep(600)  # the signal came after the call: not a try
except KeyboardInterrupt:
    if ended is None:
        print("interrupted", time.monotonic(), flush=True)
        sys.exit()
print("finished", ended, flush=True)
"""

# A child that has not answered by then is stuck; it is killed and the try
# counts as lasting this long.
TIMEOUT = 300.0


def _line(proc: subprocess.Popen, deadline: float) -> tuple[str, float]:
    assert proc.stdout is not None
    ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
    if not ready:
        raise TimeoutError
    word, stamp = proc.stdout.readline().split()
    return word, float(stamp)


def _run(what: str, arg: str, mode: str, moment: float = 0.0) -> tuple[str, float]:
    """('finished', length of the call) or ('interrupted', signal to exception)."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD, what, arg, mode],
                            stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + TIMEOUT
    try:
        _, started = _line(proc, deadline)
        if mode == "time":
            word, ended = _line(proc, deadline)
            return word, ended - started
        time.sleep(max(0.0, started + moment - time.monotonic()))
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            word, stamp = _line(proc, sent + TIMEOUT)
        except TimeoutError:
            return "interrupted", TIMEOUT
        return word, stamp - sent
    finally:
        proc.kill()
        proc.wait()
        if proc.stdout:
            proc.stdout.close()


def latencies(what: str, target: Callable[[], AbstractContextManager[str]] | None, arg: str,
              tries: int, seed: int = 5) -> list[float]:
    """Signal-to-exception times of `tries` calls. `target`, when given,
    makes what the call is given afresh for each run (a new mount) and is
    not timed; otherwise `arg` is used as it is."""
    rng = random.Random(seed)
    fresh = target or (lambda: nullcontext(arg))
    with fresh() as where:
        word, length = _run(what, where, "time")
    assert word == "finished"
    out: list[float] = []
    attempts = 0
    while len(out) < tries and attempts < 3 * tries:
        attempts += 1
        with fresh() as where:
            word, value = _run(what, where, "interrupt", rng.uniform(0.05, 0.95) * length)
        if word == "interrupted":
            out.append(value)
    return out
