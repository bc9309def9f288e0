"""Faults, bad input and load: the interpreter never dies and no record is lost."""

from __future__ import annotations

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import libtarnex
from support import (
    SANITIZED,
    Fifo,
    Link,
    catalog,
    child_ok,
    make_tree,
    reference_line_count,
    reference_scan,
)

# --- a model of the catalog, driven by random call sequences ---------------------------


class CatalogMachine(RuleBasedStateMachine):
    """`files` in walk order and a `fileMap` that only grows, kept in Python."""

    def __init__(self):
        super().__init__()
        self.base = Path(tempfile.mkdtemp())
        make_tree(
            self.base,
            {
                "a": {"x.txt": "1\n2\n", "sub": {"y": "yy", "z": ""}, "same": "4444"},
                "b": {"same": "55555", "q": "\n", "l": Link("same"), "to-a": Link("../a/x.txt")},
                "broken": {"ok": "1", "loop": Link("loop")},
                "file": "not a dir",
            },
        )
        self.roots = ["a", "b", "broken", "file", "missing", "a/sub"]
        self.files: list[tuple[bytes, int]] = []
        self.index: dict[bytes, int] = {}

    def teardown(self):
        shutil.rmtree(self.base)

    @initialize()
    def start_empty(self):
        # Every sequence starts from an empty catalog, as a fresh process would.
        libtarnex.populate_data(None)
        self.files = []

    @rule(root=st.sampled_from(range(6)))
    def scan(self, root):
        path = str(self.base / self.roots[root])
        code, expected = reference_scan(path)
        assert libtarnex.populate_data(path) == code
        self.files = expected
        self.index.update(expected)

    @rule()
    def sort_by_name(self):
        libtarnex.sort_file_on_name()
        # Records with equal names are equal, so the order is fully defined.
        self.files.sort(key=lambda r: r[0])

    @rule()
    def sort_by_size(self):
        libtarnex.sort_file_on_byte()
        actual = catalog()
        assert sorted(actual) == sorted(self.files)
        assert [s for _, s in actual] == sorted(s for _, s in self.files)
        self.files = actual  # ties may land in any order; adopt the one chosen

    @rule(position=st.integers(-3, 12))
    def positional(self, position):
        if 0 <= position < len(self.files):
            assert libtarnex.get_file_name(position).encode() == self.files[position][0]
            assert libtarnex.get_file_size(position) == self.files[position][1]
        else:
            with pytest.raises(IndexError):
                libtarnex.get_file_name(position)
            with pytest.raises(IndexError):
                libtarnex.get_file_size(position)

    @precondition(lambda self: self.index)
    @rule(data=st.data())
    def lookup_known(self, data):
        name = data.draw(st.sampled_from(sorted(self.index)))
        assert libtarnex.search_file(name) == self.index[name]

    @rule(name=st.sampled_from([b"", b"nope", b"./same", b"SAME", b"sub/", b"x.txt/"]))
    def lookup_absent(self, name):
        assert libtarnex.search_file(name) == self.index.get(name, -3)

    @rule(which=st.sampled_from(["a/x.txt", "b/q", "a/sub", "missing"]))
    def count_lines(self, which):
        path = self.base / which
        if not path.exists():
            expected = -1
        elif path.is_dir():
            expected = -1
        else:
            expected = reference_line_count(path.read_bytes())
        assert libtarnex.line_count(str(path)) == expected

    @invariant()
    def aggregates_agree(self):
        assert libtarnex.get_file_count() == len(self.files)
        assert libtarnex.get_total_bytes() == sum(s for _, s in self.files)
        assert libtarnex.max_file() == max((s for _, s in self.files), default=-1)
        assert [n.encode() for n in libtarnex.get_files()] == [n for n, _ in self.files]


CatalogMachine.TestCase.settings = settings(
    max_examples=200,
    stateful_step_count=30,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
test_catalog_matches_its_model = CatalogMachine.TestCase


# --- random calls with hostile arguments --------------------------------------------------


def test_ten_thousand_hostile_calls(tmp_path):
    make_tree(tmp_path, {"t": {"a": "1\n", "d": {"b": "22"}, b"\xff": "x"}, "f": "abc"})
    out = child_ok(
        """
        import collections, pathlib, random, libtarnex as t
        rng = random.Random(20261215)
        values = [None, "", "t", "t/", "f", "t/a", "\\0", "t\\0junk", "\\udcff", "\\ud800x", b"t",
                  b"\\xff", bytearray(b"t"), memoryview(b"t"), 0.0, 1.5, float("nan"), 2**31,
                  -2**31, 2**31 - 1, -2**31 - 1, 2**64, -1, 0, 1, 2, True, False,
                  pathlib.Path("t"), [], {}, ("t",), {"t"}, object(), "x" * 100_000,
                  b"y" * 100_000, "é" * 1000, t, t.get_files]
        names = [n for n in dir(t) if callable(getattr(t, n))]
        outcomes = collections.Counter()
        for _ in range(10_000):
            fn = getattr(t, rng.choice(names))
            args = [rng.choice(values) for _ in range(rng.choice([0, 1, 1, 1, 2]))]
            key = rng.choice(["arg0", "\\udcff"])
            kwargs = {key: rng.choice(values)} if rng.random() < 0.05 else {}
            try:
                fn(*args, **kwargs)
                outcomes["result"] += 1
            except (TypeError, IndexError, UnicodeDecodeError) as e:
                outcomes[type(e).__name__] += 1
            except ValueError as e:  # a path holding a NUL, refused as os refuses it
                assert str(e) == "embedded null byte", e
                outcomes[type(e).__name__] += 1
        print(sum(outcomes.values()), dict(outcomes))
        """,
        cwd=tmp_path,
    )
    total = int(out.split()[0])
    assert total == 10_000
    assert "result" in out and "TypeError" in out


# --- descriptors and memory over many scans ----------------------------------------------


def test_three_thousand_scans_leave_descriptors_and_memory_flat(tmp_path):
    make_tree(
        tmp_path,
        {
            "good": {"a": "1\n" * 10, "d": {"e": {"f": "x"}, "g": "y"}},
            "looping": {"ok": "1", "loop": Link("loop")},
            "file": "abc",
        },
    )
    out = child_ok(
        f"""
        import os, resource, libtarnex as t
        base = {str(tmp_path)!r}
        def fds():
            return len(os.listdir("/proc/self/fd"))
        codes = set()
        def round_():
            codes.add(t.populate_data(base + "/good"))
            codes.add(t.populate_data(base + "/looping"))
            codes.add(t.populate_data(base + "/missing"))
            t.line_count(base + "/good/a")
            t.line_count(base + "/good/d")
            t.get_files()
        for _ in range(100):
            round_()
        fds_before = fds()
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(1000):
            round_()
        print(fds() - fds_before,
              resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before,
              sorted(codes))
        """
    )
    fd_growth, rss_growth_kib, codes = out.split(maxsplit=2)
    assert int(fd_growth) == 0
    assert int(rss_growth_kib) < 2048
    assert codes.strip() == "[-3, -1, 0]"


# --- special files --------------------------------------------------------------------------


def test_special_files_are_neither_recorded_nor_opened(tmp_path):
    root = tmp_path / "root"
    make_tree(root, {"fifo": Fifo(), "to-fifo": Link("fifo"), "real": "r", "d": {}})
    os.mknod(root / "null", stat.S_IFCHR | 0o600, os.makedev(1, 3))
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(root / "sock"))
        # inotify reports every open of an entry of the watched directory;
        # a FIFO open would also block, so the child's timeout catches it too.
        out = child_ok(
            f"""
            import ctypes, os, struct, libtarnex as t
            libc = ctypes.CDLL(None, use_errno=True)
            IN_OPEN, IN_ISDIR, IN_NONBLOCK = 0x20, 0x40000000, 0o4000
            fd = libc.inotify_init1(IN_NONBLOCK)
            assert fd >= 0
            assert libc.inotify_add_watch(fd, {str(root).encode()!r}, IN_OPEN) >= 0
            print(t.populate_data({str(root)!r}), t.get_files())
            opened = []
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                data = b""
            while data:
                wd, mask, cookie, length = struct.unpack_from("iIII", data)
                name = data[16:16 + length].rstrip(b"\\0")
                if not mask & IN_ISDIR:
                    opened.append(name)
                data = data[16 + length:]
            print(opened)
            """,
            timeout=30,
        )
    assert out.splitlines() == ["0 ['real']", "[]"]


# --- a tree that changes under the walk -----------------------------------------------------

CHURN = """
import os, random, shutil, sys, time
root, stop_at = sys.argv[1], time.time() + float(sys.argv[2])
rng = random.Random(1)
while time.time() < stop_at:
    d = os.path.join(root, f"d{rng.randrange(20)}")
    try:
        if rng.random() < 0.5:
            os.makedirs(os.path.join(d, "inner"), exist_ok=True)
            for i in range(5):
                open(os.path.join(d, "inner", f"f{i}"), "w").close()
        else:
            shutil.rmtree(d, ignore_errors=True)
    except OSError:
        pass
"""


def test_scans_of_a_changing_tree(tmp_path):
    stable = {f"s{i}": {f"f{j}": "x" * j for j in range(20)} for i in range(10)}
    make_tree(tmp_path / "root", {"stable": stable, "churn": {}})
    expected = {f"stable/s{i}/f{j}".encode(): j for i in range(10) for j in range(20)}
    churn = subprocess.Popen([sys.executable, "-c", CHURN, str(tmp_path / "root" / "churn"), "5"])
    codes = []
    try:
        deadline = time.time() + 4
        while time.time() < deadline:
            code = libtarnex.populate_data(str(tmp_path / "root"))
            codes.append(code)
            assert code in (0, -3)
            if code == 0:
                records = dict(catalog())
                assert all(records.get(name) == size for name, size in expected.items())
    finally:
        churn.wait(timeout=30)
    assert codes.count(0) > 0


# --- memory exhaustion ------------------------------------------------------------------------


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves its heap up front")
# (statm's fields: the address space, and the data and stack, in pages.)
@pytest.mark.parametrize("limit,field", [("RLIMIT_AS", 0), ("RLIMIT_DATA", 5)],
                         ids=["address-space", "data"])
def test_scans_short_of_memory_keep_a_prefix_that_grows_with_headroom(tmp_path, limit, field):
    root = tmp_path / "many"
    for d in range(6):
        (root / f"dir{d}").mkdir(parents=True)
        for i in range(10_000):
            (root / f"dir{d}" / f"file-with-a-longish-name-{i:06}").touch()
    assert libtarnex.populate_data(str(root)) == 0
    full = libtarnex.get_files()
    kept = []
    # Fine steps: a thread's stack is a few hundred KiB, and a scan that
    # started threads or not depending on the room left would show here.
    for headroom_kib in [*range(256, 4096, 96), 6144, 8192, 16384]:
        out = child_ok(
            f"""
            import resource, libtarnex as t
            # Room for the interpreter as it stands plus a little.
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[{field}]) * resource.getpagesize()
            soft, hard = resource.getrlimit(resource.{limit})
            resource.setrlimit(resource.{limit}, (used + {headroom_kib} * 1024, hard))
            code = t.populate_data({str(root)!r})
            resource.setrlimit(resource.{limit}, (soft, hard))
            names = t.get_files()
            hits = [t.search_file(name) == 0 for name in names]
            lead = hits.index(False) if False in hits else len(hits)
            print(code, len(names), sum(hits), lead)
            print("\\n".join(names))
            """
        )
        head, _, body = out.partition("\n")
        code, count, found, lead = map(int, head.split())
        names = body.split("\n")[:count] if count else []
        assert code in (0, -4), (headroom_kib, code)
        assert names == full[:count], headroom_kib  # a prefix, in walk order
        if code == 0:
            assert count == len(full)
        # After -4 every record found is kept, even those the index had no
        # room for; the index holds the first ones, as far as memory went
        # (it grows with the walk, not all at once at its end).
        assert found > 0 or count == 0, headroom_kib
        assert lead == found, headroom_kib
        kept.append(count)
    assert kept == sorted(kept), kept  # more room never keeps fewer records
    assert any(0 < k < len(full) for k in kept), kept


# --- size and depth ---------------------------------------------------------------------------


def test_a_wide_directory_scans_completely(tmp_path):
    root = tmp_path / "wide"
    root.mkdir()
    for i in range(50_000):
        (root / f"{i}").touch()
    assert libtarnex.populate_data(str(root)) == 0
    assert libtarnex.get_file_count() == 50_000
    assert sorted(libtarnex.get_files(), key=int) == [str(i) for i in range(50_000)]
