"""The `make run` report program on a small tree."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from support import Link

REPORT = Path(__file__).resolve().parent.parent / "examples" / "report.py"


def report(root: Path) -> str:
    proc = subprocess.run([sys.executable, str(REPORT), str(root)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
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
