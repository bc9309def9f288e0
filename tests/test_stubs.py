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
    import os
    import pathlib

    import libtarnex

    class Position:
        def __index__(self) -> int:
            return 0

    code: int = libtarnex.populate_data("/usr/lib")
    libtarnex.populate_data(b"/usr/lib")
    libtarnex.populate_data(bytearray(b"/usr/lib"))
    libtarnex.populate_data(pathlib.Path("/usr/lib"))
    libtarnex.populate_data(os.fsencode(pathlib.Path("/usr/lib")))
    libtarnex.populate_data(None)
    count: int = libtarnex.get_file_count()
    total: int = libtarnex.get_total_bytes()
    libtarnex.sort_file_on_byte()
    libtarnex.sort_file_on_name()
    size: int = libtarnex.search_file("a.txt")
    libtarnex.search_file(b"a.txt")
    largest: int = libtarnex.max_file()
    lines: int = libtarnex.line_count("/etc/passwd")
    libtarnex.line_count(pathlib.PurePosixPath("/etc/passwd"))
    name: str = libtarnex.get_file_name(0)
    libtarnex.get_file_name(Position())
    first: int = libtarnex.get_file_size(True)
    names: list[str] = libtarnex.get_files()
    doc: str = libtarnex.__doc__
"""


def runtime_parameters() -> dict[str, list[str]]:
    """Parameter names as the module renders them in each docstring; all of
    them are positional-only."""
    params = {}
    for name in dir(libtarnex):
        fn = getattr(libtarnex, name)
        if callable(fn):
            rendered = re.match(rf"{name}\((.*?)\) ->", fn.__doc__).group(1)
            params[name] = re.findall(r"(\w+):", rendered)
            assert rendered.endswith(", /") == bool(params[name]), rendered
    return params


def stub_parameters() -> dict[str, list[str]]:
    tree = ast.parse(STUB.read_text())
    params = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert not node.args.args and not node.args.kwonlyargs, node.name
            params[node.name] = [a.arg for a in node.args.posonlyargs]
    return params


def test_stub_names_and_parameters_match_the_module():
    assert stub_parameters() == runtime_parameters()


def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "libtarnex"],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stub_file_passes_mypy_strict(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(STUB)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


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
        "libtarnex.populate_data(path='/')",
        "libtarnex.populate_data(3)",
        "libtarnex.get_file_count(1)",
        "x: str = libtarnex.get_total_bytes()",
        "libtarnex.sort_file_on_byte(True)",
        "x: int = libtarnex.sort_file_on_name()",
        "libtarnex.search_file(pathlib.Path('a'))",
        "x: str = libtarnex.max_file()",
        "libtarnex.line_count(memoryview(b'/etc/passwd'))",
        "libtarnex.get_file_name('0')",
        "libtarnex.get_file_name(1.0)",
        "x: str = libtarnex.get_file_size(0)",
        "x: list[bytes] = libtarnex.get_files()",
    ],
)
def test_mypy_rejects_misuse(tmp_path, bad):
    result = mypy(tmp_path, "import pathlib\nimport libtarnex\n" + bad + "\n")
    assert result.returncode == 1, result.stdout
