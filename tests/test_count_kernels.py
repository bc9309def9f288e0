"""Every SIMD newline-counting kernel agrees with a plain count."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


def test_all_kernels_agree_with_std_count(tmp_path):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / "count_kernels"
    subprocess.run(
        [compiler, "-std=c++17", "-O2", "-fsanitize=address,undefined", "-o", str(exe),
         str(HERE / "native" / "count_kernels.cpp")],
        check=True, capture_output=True, text=True,
    )
    proc = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == "ok"
