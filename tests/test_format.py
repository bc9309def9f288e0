"""The C++ sources follow the checked-in clang-format style."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_cpp_sources_are_formatted():
    tool = shutil.which("clang-format", path=str(Path(sys.executable).parent)) or shutil.which(
        "clang-format"
    )
    if tool is None:
        pytest.skip("clang-format is not installed")
    sources = sorted(str(p) for d in ("catalog", "python") for p in (ROOT / d).glob("*.[ch]*"))
    proc = subprocess.run([tool, "--dry-run", "-Werror", *sources], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
