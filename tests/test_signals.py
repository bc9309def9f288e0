"""Signals during long calls: a handler that raises stops a scan or a line
count at once, its exception reaching the caller; one that returns, or a
signal ignored, changes no result; a call made from a handler is refused.

Everything runs in a child interpreter with a time limit. Slow storage is
stood in for by a preloaded library that makes chosen system calls sleep
(tests/native/slow_calls.c): a call that did not stop at the signal would
run for tens of seconds there, where the tests allow a few."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import mounts
from support import (CHILD_LEFTOVERS, Link, chains, child_ok, make_tree, preloading,
                     reference_line_count, reference_scan)

HERE = Path(__file__).resolve().parent

# Seconds a stopped call may take after its signal: far more than it needs,
# far less than the slowed call runs for.
GRACE = 5.0


# slow_calls (the slowing library, built once): conftest.py.


# The child's side: sends itself a signal `delay` seconds into a call made
# with the named system calls slowed, and reports what the call did and
# what it left behind. SIGINT comes from another process, as Ctrl-C does;
# SIGALRM from an interval timer.
CHILD = r"""
import json, os, signal, subprocess, sys, time
import libtarnex as t
""" + CHILD_LEFTOVERS + r"""def name(i):
    try:
        return t.get_file_name(i).encode()
    except UnicodeDecodeError as e:
        return e.object

class Alarm(Exception):
    pass

def ring(signum, frame):
    raise Alarm

signal.signal(signal.SIGALRM, ring)
how, delay, slow, call, arg = {how!r}, {delay!r}, {slow!r}, {call!r}, {arg!r}
if {busy!r}:
    import threading
    def spin():
        while True:
            pass
    threading.Thread(target=spin, daemon=True).start()
before = fds(), tasks()
if how != "alarm":
    # Its delay runs from the line it is sent, just before the call: beside
    # a busy thread, starting it takes longer than the shortest delay.
    killer = subprocess.Popen(["sh", "-c", f"read go; sleep {{delay}}; kill -INT {{os.getpid()}}"],
                              stdin=subprocess.PIPE)
os.environ["SLOW_CALLS"] = slow
start = time.monotonic()
returned = None
try:
    # (A signal that lands before the call starts leaves the catalog as it
    # was: empty, a prefix too.)
    if how == "alarm":
        signal.setitimer(signal.ITIMER_REAL, delay)
    else:
        killer.stdin.write(b"go\n")
        killer.stdin.flush()
    returned = getattr(t, call)(arg)
    elapsed = time.monotonic() - start
    time.sleep(delay + 10)  # for a signal that comes after the call
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except Alarm:
    outcome = "Alarm"
if returned is None:
    elapsed = time.monotonic() - start
del os.environ["SLOW_CALLS"]
if how != "alarm":
    killer.stdin.close()
    killer.wait()
after = fds(), tasks(before[1])
records = [(name(i).hex(), t.get_file_size(i)) for i in range(t.get_file_count())]
lookups = [t.search_file(bytes.fromhex(n)) for n, _ in records]
print(json.dumps(dict(outcome=outcome, returned=returned, elapsed=elapsed, before=before, after=after,
                      records=records, lookups=lookups)))
"""


def stopped_call(slow_calls, how, delay, slow, call, arg, timeout=120, busy=False):
    """`busy`: with another thread busy in Python meanwhile, which holds the
    GIL whenever the call has let it go."""
    out = child_ok(CHILD.format(how=how, delay=delay, slow=slow, call=call, arg=arg, busy=busy),
                   prefix=(*preloading(slow_calls), "SLOW_US=2000"), timeout=timeout, cwd=HERE)
    report = json.loads(out.splitlines()[-1])
    report["records"] = [(bytes.fromhex(n), size) for n, size in report["records"]]
    return report


RAISED = {"sigint": "KeyboardInterrupt", "alarm": "Alarm"}


def many_directories(root: Path) -> None:
    make_tree(root, chains(8, 250, {f"f{k}": "x" * k for k in range(3)}))


def wide_directories(root: Path) -> None:
    make_tree(root, {f"d{i}": {f"f{k}": "y" * (k % 7) for k in range(1500)} for i in range(8)})


def many_links(root: Path) -> None:
    files = {f"f{k}": "z" * (k % 5) for k in range(200)}
    make_tree(root, {"files": files,
                     **{f"l{i}": {f"l{k}": Link(f"../files/f{k}") for k in range(200)}
                        for i in range(10)}})


# Where a scan spends its time: listing reads and directory opens on the
# calling thread (with reading ahead started by the slow reads), status
# queries on the helpers, link resolution, or all of them, with the sleeps a
# signal cuts short failing with EINTR.
SCANS = {
    "listings": (many_directories, "getdents,open"),
    "status-queries": (wide_directories, "stat"),
    "links": (many_links, "stat,readlink"),
    "everything": (many_directories, "getdents,open,stat,readlink"),
}


@pytest.mark.parametrize("how", ["sigint", "alarm"])
@pytest.mark.parametrize("where", SCANS)
def test_a_signal_stops_a_scan_leaving_a_prefix_and_nothing_open(tmp_path, slow_calls, how, where):
    build, slow = SCANS[where]
    root = tmp_path / "root"
    build(root)
    code, reference = reference_scan(root)
    assert code == 0
    report = stopped_call(slow_calls, how, 0.5, slow, "populate_data", str(root))
    assert (report["outcome"], report["returned"]) == (RAISED[how], None)
    assert report["elapsed"] < 0.5 + GRACE
    records = report["records"]
    assert len(records) < len(reference)
    assert records == reference[: len(records)]
    assert report["lookups"] == [size for _, size in records]
    assert report["after"] == report["before"]  # descriptors and threads


def test_the_next_scan_after_a_stopped_one_is_whole(tmp_path, slow_calls):
    root = tmp_path / "root"
    many_directories(root)
    reference = reference_scan(root)[1]
    # The names are too long together to go on the child's command line.
    names = tmp_path / "names.json"
    names.write_text(json.dumps([n.decode() for n, _ in reference]))
    out = child_ok(
        f"""
        import json, os, signal, libtarnex as t
        def ring(signum, frame):
            raise TimeoutError
        signal.signal(signal.SIGALRM, ring)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        os.environ["SLOW_CALLS"] = "getdents,open,stat"
        try:
            t.populate_data({str(root)!r})
        except TimeoutError:
            pass
        del os.environ["SLOW_CALLS"]
        cut = t.get_file_count()
        # Names past the cut were never recorded: the index does not know them.
        with open({str(names)!r}) as f:
            names = json.load(f)
        print(cut, t.populate_data({str(root)!r}), t.get_files() == names,
              t.search_file(names[-1]))
        """,
        prefix=(*preloading(slow_calls), "SLOW_US=2000"),
        timeout=120,
    )
    cut, code, whole, last = out.split()
    assert int(cut) < len(reference)
    assert (code, whole, last) == ("0", "True", str(reference[-1][1]))


@pytest.fixture(scope="session")
def large_tree(tmp_path_factory) -> Path:
    """100,000 files in 1,000 directories, on tmpfs where there is one."""
    shm = Path("/dev/shm")
    parent = shm if shm.is_dir() else tmp_path_factory.getbasetemp()
    base = Path(tempfile.mkdtemp(prefix="libtarnex-signals-", dir=parent))
    root = base / "large"
    for i in range(1000):
        d = root / f"d{i:03}"
        d.mkdir(parents=True)
        for k in range(100):
            fd = os.open(d / f"f{k}", os.O_WRONLY | os.O_CREAT, 0o644)
            os.write(fd, b"w" * (k % 9))
            os.close(fd)
    yield root
    shutil.rmtree(base)


@pytest.mark.parametrize("delay", [0.01, 0.03, 0.06, 0.1, 0.15])
@pytest.mark.parametrize("how", ["sigint", "alarm"])
@pytest.mark.parametrize("beside", ["alone", "busy thread"])
def test_a_signal_during_a_large_local_scan(large_tree, slow_calls, how, delay, beside):
    # Nothing slowed: the signal lands at some moment of a scan of a fraction
    # of a second, or just after it. Either way the handler's exception is
    # what the caller gets, and what is left is a prefix, with nothing open.
    # Beside a busy thread the calling thread waits long for the GIL, and
    # takes it back before the scan's last steps: the signal may land then.
    report = stopped_call(slow_calls, how, delay, "", "populate_data", str(large_tree),
                          busy=beside == "busy thread")
    assert report["outcome"] == RAISED[how]
    assert report["returned"] in (None, 0)
    records = report["records"]
    reference = reference_scan(large_tree)[1]
    assert records == reference[: len(records)]
    assert report["lookups"] == [size for _, size in records]
    assert report["after"] == report["before"]


# The child's side: signals timed for a scan's last few milliseconds, where
# the calling thread may already hold the GIL again while the scan's last
# steps run on another thread. Each try's result must be the whole catalog,
# or the handler's exception with a prefix of it.
END_CHILD = r"""
import signal, sys, threading, time
import libtarnex as t

class Alarm(Exception):
    pass

def ring(signum, frame):
    raise Alarm

if {busy!r}:
    def spin():
        while True:
            pass
    threading.Thread(target=spin, daemon=True).start()
signal.signal(signal.SIGALRM, ring)
root = {root!r}
lengths = []
for _ in range(3):
    start = time.monotonic()
    assert t.populate_data(root) == 0
    lengths.append(time.monotonic() - start)
whole = t.get_files()
length = sorted(lengths)[1]
stopped = 0
for i in range({tries}):
    # Around the scan's usual end, from a little before it to a little after.
    signal.setitimer(signal.ITIMER_REAL, length * (0.85 + 0.25 * i / {tries}))
    code = None
    try:
        code = t.populate_data(root)
        time.sleep(length)  # for a signal that comes after the call
    except Alarm:
        pass
    files = t.get_files()
    if code is None:
        stopped += 1
        assert files == whole[: len(files)], "not a prefix"
    else:
        assert code == 0 and files == whole, "a whole scan changed"
print(stopped)
"""


@pytest.mark.parametrize("beside", ["alone", "busy thread"])
def test_a_signal_at_a_scans_end_gives_the_whole_catalog_or_a_prefix(large_tree, beside):
    out = child_ok(END_CHILD.format(busy=beside == "busy thread", root=str(large_tree), tries=300),
                   timeout=300, cwd=HERE)
    assert int(out.split()[-1]) > 0  # some signals landed within the scan


# --- line counts ---------------------------------------------------------------------


@pytest.fixture
def fifo_fed_by(tmp_path):
    """A FIFO in tmp_path that a shell command writes; the writer is killed
    when the test ends."""
    writers = []

    def start(command: str) -> str:
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)
        writers.append(subprocess.Popen(["sh", "-c", f"exec {command} > '{fifo}'"],
                                        stderr=subprocess.DEVNULL))
        return str(fifo)

    yield start
    for w in writers:
        w.kill()
        w.wait()


@pytest.mark.parametrize("how", ["sigint", "alarm"])
@pytest.mark.parametrize("source", ["/dev/zero", "/dev/urandom", "/proc/self/pagemap",
                                    "fifo-fed-by-yes", "fifo-fed-slowly", "slow-file"])
def test_a_signal_stops_a_line_count_of_an_endless_or_slow_source(tmp_path, slow_calls,
                                                                 fifo_fed_by, how, source):
    slow = ""
    path = source
    if source == "fifo-fed-by-yes":
        path = fifo_fed_by("yes")
    elif source == "fifo-fed-slowly":
        path = fifo_fed_by("sh -c 'while :; do echo line; sleep 0.2; done'")
    elif source == "slow-file":
        # 1 GiB read 256 KiB at a time, 2 ms a read: far longer than the
        # signal's delay.
        path = str(tmp_path / "big")
        with open(path, "wb") as f:
            f.truncate(1 << 30)
        slow = "read"
    report = stopped_call(slow_calls, how, 0.5, slow, "line_count", path, timeout=60)
    assert (report["outcome"], report["returned"]) == (RAISED[how], None)
    assert report["elapsed"] < 0.5 + GRACE
    assert report["after"] == report["before"]


def test_a_handler_that_rewrites_a_bytearray_path_does_not_redirect_the_call(tmp_path):
    # Opening a FIFO with no writer blocks until a signal; the handler, which
    # returns, rewrites the bytearray the path was given in to name a file
    # next to it, and the open is made again: of the FIFO, until the next
    # signal's handler raises. Had the call read the path from the bytearray
    # again, it would have counted the file's lines.
    fifo = tmp_path / "fifo"
    other = tmp_path / "file"
    os.mkfifo(fifo)
    other.write_bytes(b"1\n2\n3\n")
    out = child_ok(f"""
        import signal, libtarnex
        arg = bytearray({bytes(fifo)!r})
        seen = []
        def handler(signum, frame):
            seen.append(signum)
            if len(seen) == 1:
                arg[:] = {bytes(other)!r}
            else:
                raise TimeoutError
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
        try:
            print("returned", libtarnex.line_count(arg))
        except TimeoutError:
            print("stopped after", len(seen), "signals")
        """, timeout=60)
    assert out.split() == ["stopped", "after", "2", "signals"]


# --- handlers that do not raise, and calls made from them ------------------------------

ALL_CALLS = ("[lambda: t.populate_data('/'), t.get_file_count, t.get_total_bytes, "
             "t.sort_file_on_byte, t.sort_file_on_name, lambda: t.search_file('a'), t.max_file, "
             "lambda: t.line_count('/etc/hostname'), lambda: t.get_file_name(0), "
             "lambda: t.get_file_size(0), t.get_files]")


@pytest.mark.parametrize("call", ["populate_data", "line_count"])
def test_calls_from_a_handler_are_refused_and_the_call_goes_on(tmp_path, slow_calls, fifo_fed_by,
                                                               call):
    # A handler that runs during a call tries every function, each refused
    # without touching the catalog, and starts a thread that calls one, which
    # waits for the call to return; the handler returns normally: the call's
    # result is the one it gives with no signal at all, and what the threads
    # see is the catalog it left.
    root = tmp_path / "root"
    many_directories(root)
    text = tmp_path / "text"
    data = b"one\ntwo\n" * 100_000 + b"end"
    text.write_bytes(data)
    if call == "populate_data":
        arg, slow = str(root), "getdents,open,stat"
    else:
        arg = fifo_fed_by(f"sh -c 'for i in 1 2 3 4 5; do sleep 0.1; cat {text}; done'")
        slow = ""
    out = child_ok(
        f"""
        import json, os, signal, threading, libtarnex as t
        assert t.populate_data({str(tmp_path / "root" / "c0")!r}) == 0
        before = t.get_files()
        refusals = []
        threads, seen = [], []
        def on_a_thread():
            try:
                seen.append(t.get_files())
            except RuntimeError as e:
                seen.append(str(e))
        def handler(signum, frame):
            try:
                t.get_file_count()
                return  # the call has returned: a handler run just after it
            except RuntimeError:
                pass
            for f in {ALL_CALLS}:
                try:
                    f()
                except RuntimeError as e:
                    refusals.append(str(e))
                else:
                    refusals.append("ran")
            threads.append(threading.Thread(target=on_a_thread))
            threads[-1].start()
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        os.environ["SLOW_CALLS"] = {slow!r}
        result = t.{call}({arg!r})
        signal.setitimer(signal.ITIMER_REAL, 0)
        del os.environ["SLOW_CALLS"]
        names = t.get_files()
        for thread in threads:
            thread.join()
        print(json.dumps(dict(result=result, refusals=refusals, before=before,
                              names=names, seen=seen)))
        """,
        prefix=(*preloading(slow_calls), "SLOW_US=500"),
        timeout=120,
    )
    report = json.loads(out.splitlines()[-1])
    refusals = report["refusals"]
    assert len(refusals) >= 11 and len(refusals) % 11 == 0
    assert all(r.startswith(f"libtarnex.{call}() is already running in this process")
               for r in refusals), refusals[:11]
    assert report["seen"] == [report["names"]] * (len(refusals) // 11)
    if call == "populate_data":
        code, reference = reference_scan(root)
        assert report["result"] == code
        assert report["names"] == [n.decode() for n, _ in reference]
    else:
        assert report["result"] == reference_line_count(data * 5)
        assert report["names"] == report["before"]


@pytest.mark.parametrize("disposition", ["handler-returns", "ignored"])
@pytest.mark.parametrize("call", ["populate_data", "line_count", "line_count-fifo"])
def test_signals_that_do_not_raise_change_no_result(tmp_path, slow_calls, fifo_fed_by,
                                                    disposition, call):
    # Signals every few milliseconds, whose sleeps cut short fail the slowed
    # system calls with EINTR: each is made again, and the result is exact.
    root = tmp_path / "root"
    many_links(root)
    make_tree(root, {"more": {f"d{i}": {"f": "12345"} for i in range(200)}})
    data = b"line\n" * 2_000_000 + b"tail"
    text = tmp_path / "text"
    text.write_bytes(data)
    if call == "populate_data":
        expression, slow = f"t.populate_data({str(root)!r}), t.get_files()", "getdents,open,stat,readlink"
    elif call == "line_count":
        expression, slow = f"t.line_count({str(text)!r}), None", "read"
    else:
        fifo = fifo_fed_by(f"sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do cat {text}; sleep 0.1; done'")
        expression, slow = f"t.line_count({fifo!r}), None", ""
    out = child_ok(
        f"""
        import json, os, signal, subprocess, libtarnex as t
        seen = []
        if {disposition!r} == "ignored":
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            killer = subprocess.Popen(["sh", "-c", "while kill -INT {{}}; do sleep 0.005; done 2>/dev/null".format(os.getpid())])
        else:
            signal.signal(signal.SIGALRM, lambda signum, frame: seen.append(signum))
            signal.setitimer(signal.ITIMER_REAL, 0.003, 0.003)
        os.environ["SLOW_CALLS"] = {slow!r}
        result, names = {expression}
        del os.environ["SLOW_CALLS"]
        signal.setitimer(signal.ITIMER_REAL, 0)
        if {disposition!r} == "ignored":
            killer.kill()
            killer.wait()
        print(json.dumps(dict(result=result, names=names, handled=len(seen))))
        """,
        prefix=(*preloading(slow_calls), "SLOW_US=1000"),
        timeout=120,
    )
    report = json.loads(out.splitlines()[-1])
    if disposition == "handler-returns":
        assert report["handled"] > 10
    if call == "populate_data":
        code, reference = reference_scan(root)
        assert report["result"] == code
        assert report["names"] == [n.decode() for n, _ in reference]
    elif call == "line_count":
        assert report["result"] == reference_line_count(data)
    else:
        assert report["result"] == reference_line_count(data * 10)


# --- on an sshfs mount at a 10 ms round trip ---------------------------------------------

# sshd (which skips where sshfs cannot run), served and served_reference: conftest.py.


@pytest.mark.parametrize("how", ["sigint", "alarm"])
@pytest.mark.parametrize("call", ["populate_data", "line_count"])
def test_a_signal_stops_a_call_on_a_slowed_sshfs_mount(sshd, served, served_reference, slow_calls,
                                                       how, call):
    with mounts.SshfsMount(sshd, served, delay=0.005) as m:
        arg = str(m.path / ("root" if call == "populate_data" else "big"))
        report = stopped_call(slow_calls, how, 1.5, "", call, arg, timeout=120)
    assert (report["outcome"], report["returned"]) == (RAISED[how], None)
    assert report["elapsed"] < 1.5 + GRACE
    assert report["after"] == report["before"]
    if call == "populate_data":
        records = report["records"]
        assert len(records) < len(served_reference)
        assert records == served_reference[: len(records)]
        assert report["lookups"] == [size for _, size in records]
