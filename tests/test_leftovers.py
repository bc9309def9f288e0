"""A run that leaves a process of its own behind fails, and stops it."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import leftovers
import mounts

TESTS = Path(__file__).resolve().parent


@pytest.mark.parametrize("workers", [[], ["-n", "1"]], ids=["in-process", "xdist"])
def test_a_run_that_leaves_a_process_running_fails_and_stops_it(tmp_path, workers):
    marker = f"libtarnex-leftover-{os.getpid()}-{len(workers)}"
    (tmp_path / "test_leak.py").write_text(textwrap.dedent(f"""
        import subprocess
        def test_leaks():
            # The shell exits at once; its child is orphaned, as a server
            # whose parent crashed is.
            subprocess.run(["bash", "-c", "exec -a {marker} sleep 300 & exit 0"], check=True)
        """))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-p", "conftest", *workers, str(tmp_path / "test_leak.py"),
                           "--rootdir", str(tmp_path)],
                          capture_output=True, text=True, cwd=TESTS, timeout=120)
    assert proc.returncode == pytest.ExitCode.TESTS_FAILED, proc.stdout + proc.stderr
    assert "left running by the tests, now stopped:" in proc.stdout and marker in proc.stdout
    assert not [pid for pid in mounts.running(marker) if leftovers.alive(pid)]
