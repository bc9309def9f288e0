"""Counting the lines of one file."""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest

import libtarnex
from support import UNPRIVILEGED, child_ok, make_tree, reference_line_count


CONTENTS = {
    "empty": b"",
    "one-newline": b"\n",
    "three-newlines": b"\n\n\n",
    "two-lines": b"a\nb\n",
    "unterminated": b"a\nb",
    "blank-lines": b"one\n\n   \n\t\ntwo\n",
    "crlf": b"a\r\nb\r\nc\r\n",
    "cr-only": b"a\rb\rc\r",
    "binary": bytes(range(256)) * 3 + b"\0\0\n\0",
    "long-line": b"x" * (3 * 2**20 + 5),
    "many-short": b"ab\n" * 200_001,
    "newline-at-buffer-edges": (b"y" * 255 + b"\n") * 4096 + b"z",
}


@pytest.mark.parametrize("case", CONTENTS)
def test_counts_match_the_reference(tmp_path, case):
    data = CONTENTS[case]
    path = tmp_path / "f"
    path.write_bytes(data)
    assert libtarnex.line_count(str(path)) == reference_line_count(data)
    assert libtarnex.line_count(os.fsencode(path)) == reference_line_count(data)


def test_crlf_counts_as_lf(tmp_path):
    (tmp_path / "lf").write_bytes(b"1\n2\n3")
    (tmp_path / "crlf").write_bytes(b"1\r\n2\r\n3")
    assert libtarnex.line_count(str(tmp_path / "lf")) == libtarnex.line_count(str(tmp_path / "crlf")) == 3


@pytest.mark.parametrize(
    "arg,expected",
    [(None, -1), ("", -1), ("/no/such/file", -1), ("/", -1), (".", -1)],
    ids=["none", "empty", "missing", "root-dir", "cwd-dir"],
)
def test_unopenable_or_unreadable_paths(arg, expected):
    # A directory opens but cannot be read: no count of it is a true one.
    assert libtarnex.line_count(arg) == expected


def test_relative_path_is_resolved_against_the_working_directory(tmp_path, monkeypatch):
    make_tree(tmp_path, {"here": {"notes.txt": "1\n2\n"}, "scanned": {"notes.txt": "1\n"}})
    assert libtarnex.populate_data(str(tmp_path / "scanned")) == 0
    monkeypatch.chdir(tmp_path / "here")
    assert libtarnex.line_count("notes.txt") == 2
    assert libtarnex.get_files() == ["notes.txt"]  # the catalog is untouched


def test_unreadable_file_cannot_be_opened(tmp_path):
    (tmp_path / "secret").write_bytes(b"a\n")
    os.chmod(tmp_path / "secret", 0)
    out = child_ok(
        f"import libtarnex as t; print(t.line_count({str(tmp_path / 'secret')!r}))",
        prefix=UNPRIVILEGED,
    )
    assert out.strip() == "-1"


def test_fifo_is_read_like_a_file(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # The count holds the GIL, so the writer must be another process.
    writer = subprocess.Popen(["sh", "-c", f"printf 'a\\nb\\nc' > '{fifo}'"])
    try:
        out = child_ok(f"import libtarnex as t; print(t.line_count({str(fifo)!r}))", timeout=60)
    finally:
        writer.wait(timeout=60)
    assert out.strip() == "3"


def test_one_huge_line_keeps_memory_bounded(tmp_path):
    path = tmp_path / "line"
    with open(path, "wb") as f:
        chunk = b"q" * 2**20
        for _ in range(256):
            f.write(chunk)
    out = child_ok(
        f"""
        import resource, libtarnex as t
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        n = t.line_count({str(path)!r})
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(n, after - before)
        """
    )
    lines, growth_kib = map(int, out.split())
    assert lines == 1
    assert growth_kib < 8 * 1024


# Fails every read(2) after the first with EIO, as a failing disk would.
EIO_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>
static int calls;
ssize_t read(int fd, void* buf, size_t n) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (fd > 2 && getenv("EIO_AFTER_FIRST") && calls++ > 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}
"""


def test_a_read_error_part_way_is_not_a_count(tmp_path):
    cc = shutil.which("gcc") or shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler for the read shim")
    src = tmp_path / "eio.c"
    src.write_text(EIO_SHIM)
    shim = tmp_path / "eio.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim), str(src), "-ldl"], check=True)
    path = tmp_path / "big"
    path.write_bytes(b"line\n" * 300_000)  # several reads long
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), str(shim)) if p)
    # The failures start only once the interpreter is up and the count begins.
    out = child_ok(
        f"""
        import os, libtarnex as t
        os.environ["EIO_AFTER_FIRST"] = "1"
        print(t.line_count({str(path)!r}))
        """,
        prefix=("env", f"LD_PRELOAD={preload}"),
    )
    assert out.strip() == "-1"


@pytest.mark.parametrize("writer", ["none", "silent"])
def test_a_signal_ends_a_count_blocked_on_a_fifo(tmp_path, writer):
    # With no writer open() blocks; with a writer that never writes, read() does.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    holder = None
    if writer == "silent":
        holder = subprocess.Popen(["sh", "-c", f"exec sleep 60 > '{fifo}'"])
    try:
        out = child_ok(
            f"""
            import signal, libtarnex as t
            class Alarm(Exception):
                pass
            def ring(signum, frame):
                raise Alarm
            signal.signal(signal.SIGALRM, ring)
            signal.alarm(1)
            try:
                print("returned", t.line_count({str(fifo)!r}))
            except Alarm:
                print("interrupted")
            """,
            timeout=30,
        )
    finally:
        if holder:
            holder.kill()
            holder.wait()
    assert out.split() == ["interrupted"]


@pytest.mark.parametrize("path", ["/proc/self/status", "/proc/cpuinfo",
                                  "/sys/kernel/mm/transparent_hugepage/enabled"])
def test_kernel_files_whose_size_is_nominal_are_counted(path):
    # A read that ends before the file's size is a failure (a network mount
    # whose link went down ends reads so), except where the size means
    # nothing: sysfs gives 4096, /proc 0.
    if not os.path.exists(path):
        pytest.skip(f"no {path} here")
    with open(path, "rb") as f:
        expected = reference_line_count(f.read())
    assert libtarnex.line_count(path) == expected
