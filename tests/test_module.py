"""The module itself: import, names, docstrings, argument conversion."""

from __future__ import annotations

import decimal
import fractions
import glob
import os
import pathlib
import shutil
import subprocess

import pytest

import libtarnex
from support import SANITIZED, child_ok, run_child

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
    assert fn.__doc__.split("\n\n")[1].rstrip("\n") == doc  # the first paragraph after the signature


@pytest.mark.parametrize(
    "name,signature",
    [
        ("sort_file_on_byte", "() -> None"),
        ("sort_file_on_name", "() -> None"),
        ("get_file_count", "() -> int"),
        ("get_files", "() -> list[str]"),
        ("get_total_bytes", "() -> int"),
        ("populate_data", "(path: str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes] | None, /, *, "
                          "progress: collections.abc.Callable[[int, int], object] | None = None) -> int"),
        ("line_count", "(path: str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes] | None, /) -> int"),
        ("search_file", "(name: str | bytes | bytearray | None, /) -> int"),
        ("get_file_name", "(index: typing.SupportsInt | typing.SupportsIndex, /) -> str"),
        ("get_file_size", "(index: typing.SupportsInt | typing.SupportsIndex, /) -> int"),
    ],
)
def test_rendered_signatures(name, signature):
    assert getattr(libtarnex, name).__doc__.startswith(name + signature + "\n")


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
    # Every kind of definition counts: weak template instances (W), type
    # information and other objects (V, D, B, R) would be as visible as code.
    out = subprocess.run(
        ["nm", "-D", "--defined-only", libtarnex.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_libtarnex"]


@pytest.mark.skipif(SANITIZED, reason="a sanitized build calls into its preloaded runtime")
def test_every_needed_symbol_is_versioned_or_the_interpreters():
    # An unversioned reference to a library function links against any libc
    # that lacks it and then fails at import: the symbol versions are what
    # auditwheel judges a wheel's reach by. Weak references may stay unbound.
    out = subprocess.run(
        ["nm", "-D", "--undefined-only", libtarnex.__file__], capture_output=True, text=True, check=True
    ).stdout
    strays = [
        name
        for kind, name in (line.split() for line in out.splitlines())
        if kind != "w" and "@" not in name and not name.startswith(("Py", "_Py"))
    ]
    assert strays == []


# --- argument conversion -------------------------------------------------------


class FsPath:
    """An os.PathLike that is neither str, bytes nor pathlib's."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class Raising:
    def __fspath__(self):
        raise ValueError("no path here")


@pytest.mark.parametrize(
    "call",
    [
        lambda: libtarnex.populate_data(1),
        lambda: libtarnex.populate_data(),
        lambda: libtarnex.populate_data("/", "/"),
        lambda: libtarnex.populate_data(path="/"),
        lambda: libtarnex.populate_data("\udcff"),
        lambda: libtarnex.populate_data(memoryview(b"/")),
        lambda: libtarnex.populate_data(FsPath(1)),
        lambda: libtarnex.populate_data(FsPath(bytearray(b"/"))),
        lambda: libtarnex.populate_data(FsPath("/\udcff")),
        lambda: libtarnex.get_file_count(1),
        lambda: libtarnex.sort_file_on_name(1),
        lambda: libtarnex.get_file_name(1.0),
        lambda: libtarnex.get_file_name("1"),
        lambda: libtarnex.get_file_name(2**31),
        lambda: libtarnex.get_file_name(index=0),
        lambda: libtarnex.get_file_size(-(2**31) - 1),
        lambda: libtarnex.search_file(3),
        lambda: libtarnex.search_file(pathlib.Path("a")),
        lambda: libtarnex.search_file(name="a"),
        lambda: libtarnex.line_count(1),
        lambda: libtarnex.line_count(path="/etc/passwd"),
    ],
    ids=[
        "int-path",
        "no-argument",
        "two-arguments",
        "keyword",
        "lone-surrogate",
        "memoryview",
        "fspath-gives-int",
        "fspath-gives-bytearray",
        "fspath-gives-lone-surrogate",
        "argument-to-nullary",
        "argument-to-sort",
        "float-position",
        "str-position",
        "position-past-int",
        "keyword-position",
        "position-below-int",
        "int-name",
        "path-object-as-name",
        "keyword-name",
        "int-path-to-line-count",
        "keyword-to-line-count",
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
        libtarnex.populate_data(FsPath(3))
    with pytest.raises(ValueError, match="no path here"):
        libtarnex.populate_data(Raising())
    with pytest.raises(ValueError, match="no path here"):
        libtarnex.line_count(Raising())
    assert libtarnex.get_files() == before


def test_text_arguments_of_every_accepted_type_agree(tree):
    root = tree({"x": "1", "d": {"y": "22"}})
    forms = [
        str(root),
        os.fsencode(root),
        bytearray(os.fsencode(root)),
        root,
        pathlib.PurePosixPath(root),
        FsPath(str(root)),
        FsPath(os.fsencode(root)),
    ]
    with os.scandir(root.parent) as listing:
        forms += [entry for entry in listing if entry.name == root.name]  # os.DirEntry
    results = [(libtarnex.populate_data(arg), libtarnex.get_files()) for arg in forms]
    assert results == [results[0]] * len(forms)
    assert sorted(results[0][1]) == ["d/y", "x"]


def test_line_count_takes_path_objects(tmp_path):
    (tmp_path / "f").write_bytes(b"a\nb\nc")
    path = tmp_path / "f"
    forms = [str(path), path, FsPath(os.fsencode(path)), bytearray(os.fsencode(path))]
    assert [libtarnex.line_count(p) for p in forms] == [3] * len(forms)


def test_a_path_that_is_not_utf8_goes_as_bytes(tmp_path):
    as_path = tmp_path / os.fsdecode(b"d\xff")  # the str form holds a lone surrogate
    as_path.mkdir()
    (as_path / "f").write_bytes(b"1\n2\n")
    with pytest.raises(TypeError):
        libtarnex.populate_data(as_path)
    assert libtarnex.populate_data(os.fsencode(as_path)) == 0
    assert libtarnex.get_files() == ["f"]
    assert libtarnex.line_count(os.fsencode(as_path / "f")) == 2


def test_bool_is_an_integer_position(tree):
    root = tree({"d": {"a": "1", "b": "22"}})
    assert libtarnex.populate_data(str(root)) == 0
    assert libtarnex.get_file_name(True) == libtarnex.get_file_name(1)
    assert libtarnex.get_file_size(False) == libtarnex.get_file_size(0)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Int:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexAndInt:
    def __index__(self):
        return 2

    def __int__(self):
        return 0


class IndexRaises:
    def __index__(self):
        raise ValueError("no position")


class IntSubclass(int):
    def __index__(self):
        return 0


# A position is converted as pybind11 converts an integer: __index__ first,
# and, failing that, int() of an object whose type has __int__.
@pytest.mark.parametrize(
    "position,expected",
    [
        (Index(2), 2),
        (Int(1), 1),
        (Int(0), 0),
        (IndexAndInt(), 2),
        (IntSubclass(1), 1),
        (decimal.Decimal("1.9"), 1),
        (fractions.Fraction(3, 2), 1),
        (True, 1),
    ],
    ids=["index", "int-only", "int-only-zero", "index-before-int", "int-subclass", "decimal",
         "fraction", "bool"],
)
def test_positions_are_converted_as_integers(tree, position, expected):
    root = tree({"a": "1", "b": "22", "c": "333"})
    assert libtarnex.populate_data(str(root)) == 0
    assert libtarnex.get_file_name(position) == libtarnex.get_files()[expected]
    assert libtarnex.get_file_size(position) == libtarnex.get_file_size(expected)


@pytest.mark.parametrize(
    "position",
    [1.0, "1", b"1", 1 + 0j, None, Int(1.0), Int(2**31), Index(2**31), IndexRaises()],
    ids=["float", "str", "bytes", "complex", "none", "int-gives-float", "int-gives-past-int",
         "index-gives-past-int", "index-raises"],
)
def test_positions_refused(tree, position):
    root = tree({"a": "1", "b": "22", "c": "333"})
    assert libtarnex.populate_data(str(root)) == 0
    for fn in (libtarnex.get_file_name, libtarnex.get_file_size):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fn(position)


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


class BadRepr:
    def __repr__(self):
        raise ValueError("no repr")


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(),
        lambda f: f("a", "b"),
        lambda f: f(name="a"),
        lambda f: f(3),
        lambda f: f("\udc80"),
        lambda f: f(BadRepr()),
    ],
    ids=["none", "two", "keyword", "int", "surrogate", "bad-repr"],
)
@pytest.mark.parametrize("name", ["search_file", "populate_data"])
def test_refused_calls_raise_pybind11s_type_error(name, call):
    # search_file has a dispatch of its own; it must refuse as the others do.
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        call(getattr(libtarnex, name))


def test_no_keyword_name_aborts_the_interpreter():
    # A keyword's name may hold a lone surrogate (given through **kwargs);
    # wording the refusal must not need it in UTF-8. Run in a child: the
    # failure this guards against ends the process.
    out = child_ok("""
        import libtarnex
        calls = [(n, f) for n, f in vars(libtarnex).items() if callable(f)]
        assert len(calls) == 11, calls
        for name, f in calls:
            for args, kwargs in [((), {"\\udcff": 1}), (("/",), {"\\udcff": 1}),
                                 ((0,), {"x": 2, "\\udcff": 1})]:
                try:
                    f(*args, **kwargs)
                except TypeError as e:
                    assert str(e).startswith(name + "(): incompatible function arguments"), e
                    assert "\\\\udcff=1" in str(e), e
                else:
                    raise AssertionError(name)
        print("refused")
    """)
    assert out.split() == ["refused"]


@pytest.mark.parametrize(
    "arg",
    [
        lambda p: p + "\0/no/such/dir",
        lambda p: os.fsencode(p) + b"\0.png",
        lambda p: bytearray(os.fsencode(p) + b"\0"),
        lambda p: FsPath(p + "\0x"),
        lambda p: "\0" + p,
    ],
    ids=["str", "bytes", "bytearray-nul-last", "fspath", "nul-first"],
)
def test_paths_with_an_embedded_nul_are_refused_as_os_refuses_them(tmp_path, arg):
    (tmp_path / "f").write_bytes(b"one\ntwo\n")
    with pytest.raises(ValueError, match="embedded null"):
        as_os = arg(str(tmp_path))
        os.stat(bytes(as_os) if isinstance(as_os, bytearray) else as_os)
    assert libtarnex.populate_data(str(tmp_path)) == 0
    before = libtarnex.get_files()
    for call, path in [(libtarnex.populate_data, tmp_path), (libtarnex.line_count, tmp_path / "f")]:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(arg(str(path)))
    assert libtarnex.get_files() == before


def test_a_name_is_looked_up_by_its_part_before_a_nul(tree):
    root = tree({"a": "123"})
    assert libtarnex.populate_data(str(root)) == 0
    assert [libtarnex.search_file(n) for n in ["a\0b", b"a\0", bytearray(b"a\0zz")]] == [3] * 3


@pytest.mark.parametrize(
    "call",
    ["get_file_count(**kwargs)", "get_file_count(**surrogates)", "get_file_name('x')",
     "populate_data(1, 2)", "search_file(**surrogates)"],
)
def test_refusals_under_memory_exhaustion_never_abort(call):
    # Wording a refusal takes memory (and escaping a keyword's name more);
    # when there is none, the call raises MemoryError instead of ending the
    # process. Each run fails every allocation from the n-th on.
    code = """
        import os, libtarnex, _testcapi
        kwargs = {f"k{i}": i for i in range(40)}
        surrogates = {f"\\udcff{i}": i for i in range(40)}
        _testcapi.set_nomemory(NTH, 0)
        try:
            libtarnex.CALL
        except BaseException:
            os._exit(0)
        os._exit(1)
    """
    if run_child("import _testcapi").returncode != 0:
        pytest.skip("this interpreter has no _testcapi")
    code = code.replace("CALL", call)
    results = [run_child(code.replace("NTH", str(n))).returncode for n in range(24)]
    assert results == [0] * 24
