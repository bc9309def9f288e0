"""The shipped type stubs agree with the module and satisfy mypy --strict."""

from __future__ import annotations

import ast
import inspect
import pydoc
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
    libtarnex.populate_data("/usr/lib", progress=lambda files, total: print(files, total))
    libtarnex.populate_data("/usr/lib", progress=None)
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


def runtime_parameters() -> dict[str, tuple[list[str], list[str]]]:
    """Parameter names as the module renders them in each docstring: the
    positional-only ones, then the keyword-only ones."""
    params = {}
    for name in dir(libtarnex):
        fn = getattr(libtarnex, name)
        if callable(fn):
            rendered = re.match(rf"{name}\((.*?)\) ->", fn.__doc__).group(1)
            positional, _, keywords = rendered.partition(", *, ")
            params[name] = (re.findall(r"(\w+):", positional), re.findall(r"(\w+):", keywords))
            assert positional.endswith(", /") == bool(params[name][0]), rendered
    return params


def stub_parameters() -> dict[str, tuple[list[str], list[str]]]:
    tree = ast.parse(STUB.read_text())
    params = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert not node.args.args, node.name
            params[node.name] = ([a.arg for a in node.args.posonlyargs],
                                 [a.arg for a in node.args.kwonlyargs])
    return params


def test_stub_names_and_parameters_match_the_module():
    assert stub_parameters() == runtime_parameters()


def stub_signatures() -> dict[str, inspect.Signature]:
    """The stubs' functions as Python builds them, annotations left out: a
    text signature, all CPython gives a function written in C, has none."""
    namespace: dict = {}
    exec(compile(STUB.read_text(), str(STUB), "exec"), namespace)
    return {
        name: inspect.signature(fn).replace(
            parameters=[p.replace(annotation=p.empty)
                        for p in inspect.signature(fn).parameters.values()],
            return_annotation=inspect.Signature.empty)
        for name, fn in namespace.items() if inspect.isfunction(fn)
    }


def test_inspect_signature_of_every_function_is_the_stubs():
    functions = {name: fn for name, fn in vars(libtarnex).items() if callable(fn)}
    stubs = stub_signatures()
    assert sorted(functions) == sorted(stubs)
    for name, fn in functions.items():
        assert inspect.signature(fn) == stubs[name], name


def test_help_shows_plain_functions_with_their_signatures():
    text = pydoc.render_doc(libtarnex, renderer=pydoc.plaintext)
    assert "method of" not in text and "pybind11" not in text
    for name, signature in stub_signatures().items():
        fn = getattr(libtarnex, name)
        assert fn.__self__ is libtarnex and fn.__module__ == "libtarnex"
        assert f"    {name}{signature}\n" in text
    assert "Scan directory and load metadata" in libtarnex.populate_data.__doc__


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
        "libtarnex.populate_data('/', lambda files, total: None)",
        "libtarnex.populate_data('/', progress=3)",
        "libtarnex.populate_data('/', progress=lambda files: None)",
        "libtarnex.line_count('/etc/passwd', progress=None)",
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


def stub_docstrings() -> dict[str, str]:
    return {node.name: inspect.cleandoc(ast.get_docstring(node, clean=False))
            for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.FunctionDef)}


def test_help_shows_each_docstring_as_the_stubs_write_it():
    # The module's own text opens the stub's docstring; what follows it in
    # the stub follows it in help(), word for word.
    for name, doc in stub_docstrings().items():
        signature, _, text = getattr(libtarnex, name).__doc__.partition("\n\n")
        assert signature.startswith(name + "(")
        assert text == doc + "\n", name
    shown = pydoc.render_doc(libtarnex.max_file, renderer=pydoc.plaintext)
    assert "-1 when it is empty" in shown


def test_version_is_the_package_version():
    import tomllib

    project = tomllib.loads((STUB.parents[2] / "pyproject.toml").read_text())["project"]
    assert libtarnex.__version__ == project["version"]
