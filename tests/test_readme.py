"""Every Python example of the README runs as written, each in a child
process, and prints what the README shows after it.

pytest-codeblocks reads the examples: a Python block followed by a
`<!--pytest-codeblocks:expected-output-->` comment and a text block is
compared with that block exactly; the others must exit 0. Each runs in a
directory of its own, which is also its temporary directory, and leaves
nothing behind there.
"""

from __future__ import annotations

from pathlib import Path

import pytest
from pytest_codeblocks import extract_from_file

from support import run_child

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = [block for block in extract_from_file(README) if block.syntax == "python"]


def test_the_readme_shows_examples_and_what_they_print():
    assert len(BLOCKS) >= 8
    assert sum(block.expected_output is not None for block in BLOCKS) >= 4


@pytest.mark.parametrize("block", BLOCKS, ids=[f"line {block.lineno}" for block in BLOCKS])
def test_readme_example_runs_as_written(block, tmp_path):
    proc = run_child(block.code, prefix=("env", f"TMPDIR={tmp_path}"), cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, f"README.md line {block.lineno}:\n{proc.stdout}\n{proc.stderr}"
    if block.expected_output is not None:
        assert proc.stdout == block.expected_output, f"README.md line {block.lineno}"
    assert list(tmp_path.iterdir()) == []
