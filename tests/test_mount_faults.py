"""Faults of a network mount during a call: the link dropped mid-scan or
mid-count, the served tree changing under a scan. The call ends with a
failure code within seconds, keeps a prefix, and leaves nothing open.

The served tree and its reference walk come from conftest.py; every call
runs in a child with a time limit, so one that hung would fail the test."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import mounts
from support import CHILD_LEFTOVERS, child_ok, make_tree, random_tree

TESTS = Path(__file__).resolve().parent

# Every test takes the sshd fixture, which skips where sshfs cannot run.

# Says "go" when the call is about to begin, then reports what it did and
# what it left behind.
CHILD = """
import json, os, sys, time
import libtarnex as t
""" + CHILD_LEFTOVERS + """before = fds(), tasks()
print("go", flush=True)
result = t.{call}({arg!r})
ended = time.time()
records = [[t.get_file_name(i), t.get_file_size(i)] for i in range(t.get_file_count())]
lookups = [t.search_file(n) for n, _ in records]
print(json.dumps(dict(result=result, ended=ended, before=before, after=(fds(), tasks(before[1])),
                      records=records, lookups=lookups)))
"""


def call_dropped_after(m: mounts.SshfsMount, call: str, arg: str, seconds: float) -> tuple[dict, float]:
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD.format(call=call, arg=arg))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=TESTS)
    try:
        assert child.stdout.readline().strip() == "go"
        time.sleep(seconds)
        dropped = time.time()
        m.drop()
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return json.loads(out), dropped


@pytest.mark.parametrize("after", [0.3, 1.0, 2.0])
def test_a_link_dropped_mid_scan_ends_it_with_a_prefix(sshd, served, served_reference, after):
    with mounts.SshfsMount(sshd, served, delay=0.005) as m:
        report, dropped = call_dropped_after(m, "populate_data", str(m.path / "root"), after)
    assert report["result"] == -3
    assert report["ended"] - dropped < 5
    records = [(n.encode(), s) for n, s in report["records"]]
    assert len(records) < len(served_reference)
    assert records == served_reference[: len(records)]
    assert report["lookups"] == [s for _, s in records]
    assert report["after"] == report["before"]


def test_a_link_dropped_mid_count_gives_minus_one(sshd, served):
    with mounts.SshfsMount(sshd, served, delay=0.005) as m:
        report, dropped = call_dropped_after(m, "line_count", str(m.path / "big"), 1.0)
    assert report["result"] == -1
    assert report["ended"] - dropped < 5
    assert report["after"] == report["before"]


@pytest.mark.parametrize("seed", range(3))
def test_a_tree_changing_under_a_scan_gives_zero_or_minus_three(sshd, tmp_path, seed):
    served = tmp_path / "served"
    make_tree(served, {"outside.txt": "outside!"})
    make_tree(served / "root", random_tree(seed, files=3000, dirs=300, links=40))
    codes = []
    with mounts.SshfsMount(sshd, served, delay=0.0005, options=("no_contain_symlinks",)) as m:
        with mounts.TreeChurn(served / "root", seed=seed, pause=0.0002) as churn:
            for _ in range(3):
                out = child_ok(CHILD.format(call="populate_data", arg=str(m.path / "root")),
                               cwd=TESTS, timeout=120)
                report = json.loads(out.splitlines()[-1])
                codes.append(report["result"])
                assert report["after"] == report["before"]
                assert report["lookups"] == [s for _, s in report["records"]]
        assert churn.changes > 100
    assert set(codes) <= {0, -3}
