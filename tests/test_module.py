"""The module itself: import, names, docstrings, argument conversion."""

from __future__ import annotations

import glob
import os
import pathlib
import shutil
import subprocess

import pytest

import libtarnex
from support import child_ok, run_child

FUNCTIONS = [
    ("populate_data", "Scan directory and load metadata"),
    ("get_file_count", "Return number of loaded files"),
    ("get_total_bytes", "Return total byte size of loaded files"),
    ("sort_file_on_byte", "Sort files by size(Ascending)"),
    ("sort_file_on_name", "Sort files by name(a-z)"),
    ("search_file", "Search a file by name"),
    ("max_file", "Return largest file(based on size)"),
    ("line_count", "Count lines in a file"),
    ("get_file_name", "Returns the name of the file"),
    ("get_file_size", "Returns the size of the file"),
    ("get_files", "Returns a list of scanned files"),
]


def test_module_doc_and_registration_order():
    assert libtarnex.__doc__ == "Python bindings for libtarnex file metadata analyzer"
    public = [k for k in vars(libtarnex) if not k.startswith("__")]
    assert public == [name for name, _ in FUNCTIONS]


@pytest.mark.parametrize("name,doc", FUNCTIONS)
def test_function_names_and_docstrings(name, doc):
    fn = getattr(libtarnex, name)
    assert fn.__name__ == name
    assert doc in fn.__doc__


@pytest.mark.parametrize(
    "name,signature",
    [
        ("sort_file_on_byte", "() -> None"),
        ("sort_file_on_name", "() -> None"),
        ("get_file_count", "() -> int"),
        ("get_files", "() -> list"),
    ],
)
def test_rendered_signatures(name, signature):
    assert getattr(libtarnex, name).__doc__.startswith(name + signature)


def test_fresh_process_sees_an_empty_catalog():
    out = child_ok(
        """
        import libtarnex as t
        print(t.get_file_count(), t.get_total_bytes(), t.get_files(), t.max_file(),
              t.search_file("anything"))
        """
    )
    assert out.split() == ["0", "0", "[]", "-1", "-3"]


def test_reimport_gives_the_same_module_and_keeps_the_catalog(tmp_path):
    (tmp_path / "a").write_bytes(b"xyz")
    out = child_ok(
        f"""
        import sys, importlib
        import libtarnex as first
        assert first.populate_data({str(tmp_path)!r}) == 0
        del sys.modules["libtarnex"]
        import libtarnex as second
        assert second is first
        assert second.get_files() == ["a"] and second.get_total_bytes() == 3
        assert importlib.reload(second) is first and first.get_file_count() == 1
        print("ok")
        """
    )
    assert out.strip() == "ok"


def test_isolated_subinterpreter_refuses_the_module():
    out = child_ok(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import libtarnex")
        except interpreters.RunFailedError as e:
            print(e)
        else:
            print("imported")
        """
    )
    assert "ImportError" in out and "does not support loading in subinterpreters" in out


def _other_pythons() -> list[str]:
    """One interpreter each of 3.11 and 3.13, where the machine has them."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    for minor in ("3.11", "3.13"):
        candidates = sorted(glob.glob(f"{root}/versions/{minor}*/bin/python{minor}"))
        candidates += [p for p in [shutil.which(f"python{minor}")] if p]
        for python in candidates:
            if subprocess.run([python, "-c", ""], capture_output=True).returncode == 0:
                found.append(python)
                break
    return found


@pytest.mark.parametrize("python", _other_pythons() or [pytest.param(None, marks=pytest.mark.skip)])
def test_other_interpreter_versions_are_refused(python, tmp_path):
    # Loaded lazily, the 3.12 object resolves no symbol before the version check.
    shutil.copy(libtarnex.__file__, tmp_path / "libtarnex.so")
    proc = run_child(
        """
        import os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        try:
            import libtarnex
        except ImportError as e:
            print(e)
        else:
            print("imported")
        print(sys.version)
        """,
        python=python,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    message, version = proc.stdout.splitlines()[0], proc.stdout.splitlines()[1]
    assert message.startswith(
        "Python version mismatch: module was compiled for Python 3.12, "
        "but the interpreter version is incompatible: "
    )
    assert message.endswith(version + ".")


def test_only_the_initialiser_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", libtarnex.__file__], capture_output=True, text=True, check=True
    ).stdout
    functions = [line.split()[-1] for line in out.splitlines() if line.split()[1] in ("T", "t")]
    assert functions == ["PyInit_libtarnex"]
    for name in ("populateData", "getFiles", "files", "lineCount", "fileMap"):
        assert name not in out


# --- argument conversion -------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: libtarnex.populate_data(pathlib.Path("/")),
        lambda: libtarnex.populate_data(1),
        lambda: libtarnex.populate_data(),
        lambda: libtarnex.populate_data("/", "/"),
        lambda: libtarnex.populate_data(arg0="/"),
        lambda: libtarnex.populate_data("\udcff"),
        lambda: libtarnex.get_file_count(1),
        lambda: libtarnex.sort_file_on_name(1),
        lambda: libtarnex.get_file_name(1.0),
        lambda: libtarnex.get_file_name("1"),
        lambda: libtarnex.get_file_name(2**31),
        lambda: libtarnex.get_file_size(-(2**31) - 1),
        lambda: libtarnex.search_file(3),
        lambda: libtarnex.line_count(pathlib.Path("/etc/passwd")),
    ],
    ids=[
        "path-object",
        "int-path",
        "no-argument",
        "two-arguments",
        "keyword",
        "lone-surrogate",
        "argument-to-nullary",
        "argument-to-sort",
        "float-position",
        "str-position",
        "position-past-int",
        "position-below-int",
        "int-name",
        "path-object-to-line-count",
    ],
)
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_refused_arguments_do_not_touch_the_catalog(tree):
    root = tree({"b": "22", "a": "1"})
    assert libtarnex.populate_data(str(root)) == 0
    before = libtarnex.get_files()
    with pytest.raises(TypeError):
        libtarnex.sort_file_on_name(0)
    with pytest.raises(TypeError):
        libtarnex.populate_data(root)
    assert libtarnex.get_files() == before


def test_text_arguments_as_str_bytes_and_bytearray_agree(tree):
    root = tree({"x": "1", "d": {"y": "22"}})
    results = []
    for arg in (str(root), os.fsencode(root), bytearray(os.fsencode(root))):
        results.append((libtarnex.populate_data(arg), libtarnex.get_files()))
    assert results[0] == results[1] == results[2]
    assert sorted(results[0][1]) == ["d/y", "x"]


def test_bool_is_an_integer_position(tree):
    root = tree({"d": {"a": "1", "b": "22"}})
    assert libtarnex.populate_data(str(root)) == 0
    assert libtarnex.get_file_name(True) == libtarnex.get_file_name(1)
    assert libtarnex.get_file_size(False) == libtarnex.get_file_size(0)


@pytest.mark.parametrize("position", [-1, 3, 2**31 - 1, -(2**31)])
def test_positions_outside_the_catalog_raise_index_error(tree, position):
    root = tree({"a": "1", "b": "22", "c": "333"})
    assert libtarnex.populate_data(str(root)) == 0
    for fn in (libtarnex.get_file_name, libtarnex.get_file_size):
        with pytest.raises(IndexError, match="out of range"):
            fn(position)
    assert libtarnex.get_file_count() == 3


def test_positions_of_an_empty_catalog_raise_index_error(tmp_path):
    assert libtarnex.populate_data(str(tmp_path)) == 0
    with pytest.raises(IndexError):
        libtarnex.get_file_name(0)
    with pytest.raises(IndexError):
        libtarnex.get_file_size(0)


def test_get_files_lists_are_snapshots(tree):
    root = tree({"d": {"c": "1", "a": "22", "b": "333"}})
    assert libtarnex.populate_data(str(root)) == 0
    first = libtarnex.get_files()
    snapshot = list(first)
    assert first == [libtarnex.get_file_name(i) for i in range(3)]
    libtarnex.sort_file_on_name()
    assert libtarnex.get_files() == ["d/a", "d/b", "d/c"]
    assert first == snapshot
    assert libtarnex.populate_data(str(root / "d")) == 0
    assert first == snapshot
