"""The benchmark still runs end to end (at a tiny size; its figures are not judged here)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent / "bench" / "bench.py"


def test_benchmark_smoke_run(tmp_path):
    proc = subprocess.run(
        [sys.executable, str(BENCH), "--tiny", "--no-chart", "--no-usr",
         "--work", str(tmp_path / "work"), "--out", str(tmp_path / "out")],
        capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    table = (tmp_path / "out" / "results.md").read_text()
    for figure in ("scan / find (synthetic)", "scan / Python walk (synthetic)", "line_count / wc -l",
                   "line_count / Python 1 MiB reads", "sort_file_on_name", "sort_file_on_byte",
                   "get_files", "search_file", "memory per file"):
        assert figure in table
