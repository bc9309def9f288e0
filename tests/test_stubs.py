"""The shipped type stubs agree with the module and satisfy mypy --strict."""

from __future__ import annotations

import ast
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import libtarnex

STUB = Path(__file__).resolve().parent.parent / "stubs" / "libtarnex-stubs" / "__init__.pyi"

USES_EVERYTHING = """
    import libtarnex

    code: int = libtarnex.populate_data("/usr/lib")
    libtarnex.populate_data(b"/usr/lib")
    libtarnex.populate_data(None)
    count: int = libtarnex.get_file_count()
    total: int = libtarnex.get_total_bytes()
    libtarnex.sort_file_on_byte()
    libtarnex.sort_file_on_name()
    size: int = libtarnex.search_file("a.txt")
    largest: int = libtarnex.max_file()
    lines: int = libtarnex.line_count("/etc/passwd")
    name: str = libtarnex.get_file_name(0)
    first: int = libtarnex.get_file_size(0)
    names: list[str] = libtarnex.get_files()
    doc: str = libtarnex.__doc__
"""


def runtime_signatures() -> dict[str, int]:
    """Argument counts as the module renders them in each docstring."""
    counts = {}
    for name in dir(libtarnex):
        fn = getattr(libtarnex, name)
        if callable(fn):
            params = re.match(rf"{name}\((.*?)\) ->", fn.__doc__).group(1)
            counts[name] = len([p for p in params.split(",") if p.strip()])
    return counts


def stub_signatures() -> dict[str, int]:
    tree = ast.parse(STUB.read_text())
    return {
        node.name: len(node.args.posonlyargs) + len(node.args.args)
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }


def test_stub_names_and_argument_counts_match_the_module():
    assert stub_signatures() == runtime_signatures()


def mypy(tmp_path: Path, source: str) -> subprocess.CompletedProcess[str]:
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )


def test_mypy_strict_accepts_a_program_using_every_function(tmp_path):
    result = mypy(tmp_path, USES_EVERYTHING)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "bad",
    [
        "libtarnex.get_file_count(1)",
        "libtarnex.get_file_name('0')",
        "x: str = libtarnex.get_file_size(0)",
        "libtarnex.populate_data(path='/')",
    ],
)
def test_mypy_rejects_misuse(tmp_path, bad):
    result = mypy(tmp_path, "import libtarnex\n" + bad + "\n")
    assert result.returncode == 1, result.stdout
