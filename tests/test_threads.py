"""Threads: a scan or a line count lets other threads run; calls from other
threads wait for the one running and see the catalog before or after it; a
scan reports its progress; Ctrl-C stops a call whatever other threads do.

Each case runs in a child interpreter whose system calls a preloaded library
slows (tests/native/slow_calls.c), so that a call lasts long enough for other
threads to run beside it. Nothing here asserts a speed: only what ran, in
what order, and what it saw."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import libtarnex
import mounts
from support import (CHILD_LEFTOVERS, catalog, chains, child_ok, make_tree, preloading,
                     reference_line_count, reference_scan)

HERE = Path(__file__).resolve().parent

# Seconds a stopped call may take after its signal: far more than it needs,
# far less than the slowed call runs for.
GRACE = 5.0

SLOW_SCAN = "getdents,open,stat"


def slowed_tree(root: Path, prefix: str = "") -> list[tuple[bytes, int]]:
    """Two chains of 150 directories: a scan with SLOW_SCAN slowed by 1 ms a
    call takes about a second, however many workers list it. Returns the
    reference scan."""
    make_tree(root, {f"{prefix}{name}": tree for name, tree in
                     chains(2, 150, {f"f{k}": "x" * k for k in range(3)}).items()})
    code, records = reference_scan(root)
    assert code == 0
    return records


def run(code: str, slow_calls: str, us: int = 1000) -> dict:
    out = child_ok("import json, os, signal, subprocess, sys, threading, time\n"
                   "import libtarnex as t\n" + CHILD_LEFTOVERS + code,
                   prefix=(*preloading(slow_calls), f"SLOW_US={us}"), timeout=180, cwd=HERE)
    return json.loads(out.splitlines()[-1])


def names_of(records: list[tuple[bytes, int]]) -> list[str]:
    return [n.decode() for n, _ in records]


# --- other threads run during a call ---------------------------------------------------

# What runs beside the call, each leaving a mark now and then: a thread
# ticking every millisecond, a thread busy in Python, and an asyncio event
# loop ticking while the call runs in asyncio.to_thread.
BESIDE = {
    "ticking-thread": """
def beside(stop):
    while not stop.is_set():
        time.sleep(0.001)
        marks.append(time.monotonic())
""",
    "busy-thread": """
def beside(stop):
    n = 0
    while not stop.is_set():
        n += 1
        if n % 1000 == 0:
            marks.append(time.monotonic())
""",
    "asyncio-loop": "",
}

BESIDE_CHILD = """
marks = []
call, arg, how = getattr(t, {call!r}), {arg!r}, {how!r}
{beside}
os.environ["SLOW_CALLS"] = {slow!r}
if how == "asyncio-loop":
    import asyncio
    async def main():
        async def tick():
            while True:
                await asyncio.sleep(0.001)
                marks.append(time.monotonic())
        ticker = asyncio.create_task(tick())
        await asyncio.sleep(0.01)
        start = time.monotonic()
        result = await asyncio.to_thread(call, arg)
        end = time.monotonic()
        ticker.cancel()
        return start, result, end
    start, result, end = asyncio.run(main())
else:
    stop = threading.Event()
    thread = threading.Thread(target=beside, args=(stop,))
    thread.start()
    time.sleep(0.01)
    start = time.monotonic()
    result = call(arg)
    end = time.monotonic()
    stop.set()
    thread.join()
del os.environ["SLOW_CALLS"]
print(json.dumps(dict(result=result, during=sum(start < m < end for m in marks),
                      names=t.get_files())))
"""


@pytest.mark.parametrize("how", BESIDE)
@pytest.mark.parametrize("call", ["populate_data", "line_count"])
def test_other_threads_run_during_a_slowed_call(tmp_path, slow_calls, call, how):
    if call == "populate_data":
        records = slowed_tree(tmp_path / "root")
        arg, slow, us = str(tmp_path / "root"), SLOW_SCAN, 1000
    else:
        data = b"a line\n" * (1 << 20) + b"end"  # 28 reads of 256 KiB, 20 ms each
        (tmp_path / "text").write_bytes(data)
        arg, slow, us = str(tmp_path / "text"), "read", 20_000
    report = run(BESIDE_CHILD.format(call=call, arg=arg, how=how, beside=BESIDE[how], slow=slow),
                 slow_calls, us)
    # Holding the GIL throughout, the call would leave no mark inside it.
    assert report["during"] >= 20
    if call == "populate_data":
        assert (report["result"], report["names"]) == (0, names_of(records))
    else:
        assert report["result"] == reference_line_count(data)


# --- calls from other threads wait, and see the catalog before or after -----------------

# Every function, with what it is given; each thread calls them at random.
CALLS_CHILD = """
import random
small, text, probes, scanned = {small!r}, {text!r}, {probes!r}, {scanned!r}
CALLS = {{
    "populate_data": lambda rng: small,
    "get_file_count": None,
    "get_total_bytes": None,
    "sort_file_on_byte": None,
    "sort_file_on_name": None,
    "search_file": lambda rng: rng.choice(probes),
    "max_file": None,
    "line_count": lambda rng: text,
    "get_file_name": lambda rng: rng.randrange(4),
    "get_file_size": lambda rng: rng.randrange(4),
    "get_files": None,
}}
assert t.populate_data(small) == 0
done = threading.Event()
log, scans = [], []

def caller(seed):
    rng = random.Random(seed)
    while not done.is_set():
        name = rng.choice(sorted(CALLS))
        arg = CALLS[name](rng) if CALLS[name] else None
        try:
            result = getattr(t, name)(*([] if arg is None else [arg]))
        except Exception as e:
            result = ["raised", repr(e)]
        log.append((name, arg, result, time.monotonic()))

def scanner():
    for _ in range(3):
        start = time.monotonic()
        scans.append((t.populate_data(scanned), start, time.monotonic()))
        time.sleep(0.05)
    done.set()

os.environ["SLOW_CALLS"] = {slow!r}
threads = [threading.Thread(target=caller, args=(k,)) for k in range(4)]
threads.append(threading.Thread(target=scanner))
for th in threads:
    th.start()
for th in threads:
    th.join()
del os.environ["SLOW_CALLS"]
print(json.dumps(dict(log=log, scans=scans)))
"""


def consistent(name: str, arg, result, catalogs: list[list[tuple[bytes, int]]], lines: int) -> bool:
    """Whether `result` is what the call gives, run alone, on one of the
    catalogs (each in walk order, or sorted by name or by size)."""
    sizes = [dict((n.decode(), s) for n, s in c) for c in catalogs]
    if name == "populate_data":
        return result == 0
    if name in ("sort_file_on_byte", "sort_file_on_name"):
        return result is None
    if name == "line_count":
        return result == lines
    if name == "get_file_count":
        return result in [len(c) for c in catalogs]
    if name == "get_total_bytes":
        return result in [sum(c.values()) for c in sizes]
    if name == "max_file":
        return result in [max(c.values()) for c in sizes]
    if name == "search_file":
        # The small tree's names are known from the start; the scanned
        # tree's once its first scan has indexed them.
        return result in {sizes[0].get(arg, -3), sizes[1].get(arg, -3), -3}
    if name == "get_file_name":
        return any(result in c for c in sizes)
    if name == "get_file_size":
        return any(result in c.values() for c in sizes)
    assert name == "get_files"
    for c, walk in zip(sizes, catalogs):
        if sorted(result) == sorted(c):
            return (result == names_of(walk)
                    or result == sorted(result, key=lambda n: n.encode())
                    or [c[n] for n in result] == sorted(c[n] for n in result))
    return False


def test_calls_from_many_threads_beside_a_scanning_one_are_each_those_of_a_serial_order(
        tmp_path, slow_calls):
    small = make_tree(tmp_path / "small", {"s0": "1", "s1": "22", "sd": {"s2": "333", "s3": "4444"}})
    scanned = tmp_path / "scanned"
    catalogs = [reference_scan(small)[1], slowed_tree(scanned, prefix="b")]
    text = tmp_path / "text"
    text.write_bytes(b"1\n2\n3")
    probes = ["s0", "sd/s3", "bd3/e4/f2", "bd24/e11/f0", "nowhere"]
    report = run(CALLS_CHILD.format(small=small.decode(), text=str(text), probes=probes,
                                    scanned=str(scanned), slow=SLOW_SCAN), slow_calls)
    assert [code for code, _, _ in report["scans"]] == [0, 0, 0]
    wrong = [entry for entry in report["log"] if not consistent(*entry[:3], catalogs, 3)]
    assert wrong == []
    # Every function was called, many of them while a scan ran.
    assert {name for name, *_ in report["log"]} == set(libtarnex_functions())
    during = [e for e in report["log"] if any(a < e[3] < b for _, a, b in report["scans"])]
    assert len(during) >= 10


def libtarnex_functions() -> list[str]:
    return [name for name, fn in vars(libtarnex).items() if callable(fn)]


# --- progress ------------------------------------------------------------------------

PROGRESS_CHILD = """
calls = []
outcome = None
class Stop(Exception):
    pass
def progress(files, total):
    calls.append((files, total, time.monotonic(), threading.get_ident()))
    if {raise_at} and len(calls) == {raise_at}:
        raise Stop
    if {reenter}:
        try:
            t.get_file_count()
            calls[-1] += ("ran",)
        except RuntimeError as e:
            calls[-1] += (str(e),)
def scan():
    global outcome
    try:
        outcome = t.populate_data({root!r}, progress=progress)
    except Stop:
        outcome = "Stop"
before = fds(), tasks()
os.environ["SLOW_CALLS"] = {slow!r}
caller = threading.Thread(target=scan) if {on_a_thread} else threading.current_thread()
if {on_a_thread}:
    caller.start()
    caller.join()
else:
    scan()
del os.environ["SLOW_CALLS"]
after = fds(), tasks(before[1])
records = [(t.get_file_name(i), t.get_file_size(i)) for i in range(t.get_file_count())]
print(json.dumps(dict(outcome=outcome, calls=calls, caller=caller.ident, before=before, after=after,
                      records=records, lookups=[t.search_file(n) for n, _ in records],
                      total=t.get_total_bytes())))
"""


def progress_report(tmp_path, slow_calls, *, raise_at=0, reenter=False, on_a_thread=False):
    records = slowed_tree(tmp_path / "root")
    report = run(PROGRESS_CHILD.format(root=str(tmp_path / "root"), slow=SLOW_SCAN,
                                       raise_at=raise_at, reenter=reenter, on_a_thread=on_a_thread),
                 slow_calls)
    return records, report


@pytest.mark.parametrize("on_a_thread", [False, True])
def test_progress_is_reported_during_a_scan_and_once_at_its_end(tmp_path, slow_calls, on_a_thread):
    records, report = progress_report(tmp_path, slow_calls, on_a_thread=on_a_thread)
    assert report["outcome"] == 0 and report["records"] == [[n.decode(), s] for n, s in records]
    calls = report["calls"]
    assert len(calls) >= 3
    assert {c[3] for c in calls} == {report["caller"]}
    counts = [(files, total) for files, total, *_ in calls]
    assert counts == sorted(counts)  # neither ever goes down
    assert counts[-1] == (len(records), report["total"])
    # While the scan runs, never within 50 ms of the last; the last comes as it returns.
    stamps = [c[2] for c in calls[:-1]]
    assert all(b - a >= 0.05 for a, b in zip(stamps, stamps[1:]))


@pytest.mark.parametrize("on_a_thread", [False, True])
def test_a_progress_that_raises_stops_the_scan_leaving_a_prefix(tmp_path, slow_calls, on_a_thread):
    records, report = progress_report(tmp_path, slow_calls, raise_at=2, on_a_thread=on_a_thread)
    assert report["outcome"] == "Stop" and len(report["calls"]) == 2
    kept = [(n.encode(), s) for n, s in report["records"]]
    assert len(kept) < len(records) and kept == records[: len(kept)]
    assert report["lookups"] == [s for _, s in kept]
    assert report["after"] == report["before"]  # descriptors and threads


def test_a_progress_callback_that_calls_the_module_is_refused(tmp_path, slow_calls):
    records, report = progress_report(tmp_path, slow_calls, reenter=True)
    assert report["outcome"] == 0 and len(report["records"]) == len(records)
    assert len(report["calls"]) >= 2
    assert all(c[4].startswith("libtarnex.populate_data() is already running in this process")
               for c in report["calls"])


@pytest.mark.parametrize("progress", [3, "progress", object(), b""])
def test_a_progress_that_is_not_callable_is_refused_before_anything_changes(tree, tmp_path,
                                                                          progress):
    unseen = f"{tmp_path.name}-unseen"  # the index remembers every name this process scanned
    first = tree({"a": "1", "b": {"c": "22"}}, name="first")
    second = tree({unseen: "333"}, name="second")
    assert libtarnex.populate_data(str(first)) == 0
    before = catalog()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        libtarnex.populate_data(str(second), progress=progress)
    assert catalog() == before and libtarnex.search_file(unseen) == -3


# --- Ctrl-C whatever other threads do ------------------------------------------------------

INTERRUPT_CHILD = """
def spin(stop):
    while not stop.is_set():
        pass
stop = threading.Event()
threading.Thread(target=spin, args=(stop,), daemon=True).start()
waits = {waits!r}
os.environ["SLOW_CALLS"] = {slow!r}
if waits:
    # Another thread makes the call; this one waits for the lock, to check a count.
    results = []
    worker = threading.Thread(target=lambda: results.append(t.{call}({arg!r})))
    worker.start()
    time.sleep(0.2)
killer = subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT {{}}".format(os.getpid())])
start = time.monotonic()
try:
    t.get_file_count() if waits else t.{call}({arg!r})
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
elapsed = time.monotonic() - start
killer.wait()
if waits:
    worker.join()
del os.environ["SLOW_CALLS"]
stop.set()
print(json.dumps(dict(outcome=outcome, elapsed=elapsed, worker=results if waits else None,
                      names=t.get_files())))
"""


@pytest.mark.parametrize("call,waits", [("populate_data", False), ("line_count", False),
                                        ("populate_data", True)])
def test_ctrl_c_stops_a_call_on_the_main_thread_beside_a_busy_thread(tmp_path, slow_calls, call,
                                                                     waits):
    # A call made on the main thread, or a wait there for one made on
    # another thread, ends at Ctrl-C with another thread busy in Python.
    records = slowed_tree(tmp_path / "root")
    if call == "populate_data":
        arg, slow, us = str(tmp_path / "root"), SLOW_SCAN, 5000
    else:
        (tmp_path / "big").write_bytes(b"\n" * (64 << 20))
        arg, slow, us = str(tmp_path / "big"), "read", 50_000
    report = run(INTERRUPT_CHILD.format(call=call, arg=arg, slow=slow, waits=waits), slow_calls, us)
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["elapsed"] < 0.5 + GRACE
    if waits:  # the call it waited for went on to its end
        assert report["worker"] == [0] and report["names"] == names_of(records)


# A call left running on a daemon thread when the program ends: an atexit
# handler busy in Python holds the GIL while the call's progress (or its
# end) comes due, and an object torn down once finalizing has begun runs
# Python code, and calls the module, so that a thread waiting for the GIL
# would get it there.
EXIT_CHILD = """
import atexit, os, sys, threading, time
import libtarnex

class Late:
    def __init__(self):
        self.t = libtarnex
    def __del__(self):
        for _ in range(3):
            sum(range(10000))
            time.sleep(0.001)
        self.t.get_file_count()

def busy():
    end = time.monotonic() + 0.1
    while time.monotonic() < end:
        pass

def call():
    started.set()
    while True:
        {call}

sys.late = Late()
started = threading.Event()
os.environ["SLOW_CALLS"] = {slow!r}
threading.Thread(target=call, daemon=True).start()
started.wait()
time.sleep({delay})
atexit.register(busy)
"""

EXIT_CASES = {
    "scan with progress": ("libtarnex.populate_data({arg!r}, progress=lambda n, b: None)", SLOW_SCAN),
    "scan": ("libtarnex.populate_data({arg!r})", SLOW_SCAN),
    "line count": ("libtarnex.line_count({arg!r})", "read"),
}


def exit_with_a_call_running(slow_calls: str, case: str, arg: str, runs: int, delay: float = 0.05):
    """Runs `runs` children, four at a time, each ending while `case` runs on
    a daemon thread; every one must exit 0, quietly, within its time."""
    call, slow = EXIT_CASES[case]
    code = textwrap.dedent(EXIT_CHILD).format(call=call.format(arg=arg), slow=slow, delay=delay)
    failed = []
    for start in range(0, runs, 4):
        children = [subprocess.Popen([*preloading(slow_calls), "SLOW_US=1000", sys.executable,
                                      "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=HERE) for _ in range(start, min(runs, start + 4))]
        for child in children:
            try:
                out, err = child.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
                failed.append(("timed out", err))
                continue
            if child.returncode != 0 or out or err:
                failed.append((child.returncode, err[-2000:]))
    assert not failed, f"{len(failed)} of {runs} children: {failed[:3]}"


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_a_call_on_a_daemon_thread_ends_quietly_at_exit(tmp_path, slow_calls, case):
    if case == "line count":
        (tmp_path / "big").write_bytes(b"\n" * (16 << 20))
        arg = str(tmp_path / "big")
    else:
        slowed_tree(tmp_path / "root")
        arg = str(tmp_path / "root")
    exit_with_a_call_running(slow_calls, case, arg, runs=24)


@pytest.mark.parametrize("case", ["scan with progress", "scan"])
def test_a_scan_of_a_mount_on_a_daemon_thread_ends_quietly_at_exit(sshd, served, case):
    with mounts.SshfsMount(sshd, served, delay=0.0005) as m:
        exit_with_a_call_running("", case, str(m.path / "root"), runs=8, delay=0.3)
