"""The `make run` report program on a small tree."""

from __future__ import annotations

import os
import pty
import signal
import subprocess
import sys
from pathlib import Path

from support import Link, chains, make_tree, preloading

REPORT = Path(__file__).resolve().parent.parent / "examples" / "report.py"


def report(root: Path) -> str:
    proc = subprocess.run([sys.executable, str(REPORT), str(root)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""  # no live line where stderr is not a terminal
    return proc.stdout


def test_a_file_met_under_several_names_is_listed_once_with_their_number(tree):
    root = tree(
        {
            "big.txt": "x\n" * 500,
            "a": {"first": Link("../big.txt"), "second": Link("../big.txt")},
            "small.py": "print()\n",
            b"odd\xff".decode(errors="surrogateescape"): "12345",
        }
    )
    out = report(root)
    top = out.split("Ten largest files:\n")[1].split("\n\n")[0].splitlines()
    assert [line.split()[2:] for line in top] == [
        ["big.txt", "(met", "under", "3", "names)"],
        ["small.py"],
        ["odd\\xff"],
    ]
    assert "files:       5\n" in out and "distinct:    3 " in out
    assert "Lines in big.txt: 500" in out


def test_a_tree_without_links_has_no_distinct_line(tree):
    out = report(tree({"one.md": "a\nb"}))
    assert "distinct" not in out and "met under" not in out
    assert "Lines in one.md: 2" in out


def test_a_long_scan_shows_a_live_line_on_a_terminal(tmp_path, slow_calls):
    # Slowed, the scan takes a second or two: the line shows files, bytes and a
    # rate, and is cleared before the report.
    root = tmp_path / "root"
    make_tree(root, chains(2, 200, {"f": "12345"}))
    master, terminal = pty.openpty()
    with subprocess.Popen([*preloading(slow_calls), "SLOW_US=1500", "SLOW_CALLS=getdents,open,stat",
                           sys.executable, str(REPORT), str(root)],
                          stdout=subprocess.PIPE, stderr=terminal, text=True) as proc:
        os.close(terminal)
        shown = b""
        while chunk := _read(master):
            shown += chunk
        out = proc.stdout.read()
    os.close(master)
    assert proc.returncode == 0 and "files:       400\n" in out
    lines = shown.decode().split("\r\033[K")
    assert len(lines) >= 3 and lines[-1] == ""
    assert all(line.endswith(" files/s") and " files, " in line for line in lines[1:-1]), lines
    assert lines[-2].startswith("  400 files, 2.0 KiB, ")


def _read(fd: int) -> bytes:
    try:
        return os.read(fd, 4096)
    except OSError:  # the terminal's other side closed
        return b""


def test_a_reader_that_stops_early_ends_the_report_quietly(tree):
    root = tree({f"f{i}.txt": "x\n" * i for i in range(50)})
    proc = subprocess.Popen([sys.executable, str(REPORT), str(root)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdout.close()  # as `| head -0` does, before the report has written anything
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(timeout=60) == -signal.SIGPIPE and err == b""
