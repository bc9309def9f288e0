"""The directory scan: result codes, names, sizes and walk order."""

from __future__ import annotations

import json
import os
import subprocess
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import libtarnex
from support import (
    SANITIZED,
    UNPRIVILEGED,
    Fifo,
    Link,
    Sparse,
    catalog,
    child_ok,
    make_deep,
    make_tree,
    random_tree,
    reference_scan,
    scan,
)


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


# --- result codes ----------------------------------------------------------------

CODE_CASES = {
    "missing": (lambda r: r / "nope", -1),
    "empty-string": (lambda r: "", -1),
    "through-a-file": (lambda r: r / "file" / "x", -1),
    "dangling-link": (lambda r: r / "dangling", -1),
    "none": (lambda r: None, -1),
    "file": (lambda r: r / "file", -2),
    "link-to-file": (lambda r: r / "filelink", -2),
    "fifo": (lambda r: r / "fifo", -2),
    "empty-dir": (lambda r: r / "empty", 0),
}


@pytest.mark.parametrize("case", CODE_CASES)
def test_result_codes_and_an_emptied_catalog(tree, case):
    root = tree(
        {
            "file": "abc",
            "filelink": Link("file"),
            "dangling": Link("missing"),
            "fifo": Fifo(),
            "empty": {},
        }
    )
    assert libtarnex.populate_data(str(root)) == 0 and libtarnex.get_file_count() == 2
    make_arg, expected = CODE_CASES[case]
    arg = make_arg(root)
    assert libtarnex.populate_data(arg if arg is None else str(arg)) == expected
    assert libtarnex.get_file_count() == 0
    assert libtarnex.get_files() == []
    assert libtarnex.get_total_bytes() == 0


def test_basic_tree_names_sizes_and_order(tree):
    root = tree({"a.txt": "abc", "sub": {"b.bin": b"0123456789", "deeper": {}}, ".hidden": ""})
    code, records = scan(root)
    assert code == 0
    assert sorted(records) == [(b".hidden", 0), (b"a.txt", 3), (b"sub/b.bin", 10)]
    assert (code, records) == reference_scan(root)
    assert libtarnex.get_total_bytes() == 13
    assert libtarnex.max_file() == 10


@pytest.mark.parametrize(
    "form", ["absolute", "trailing-slash", "relative", "dot-dot", "via-link", "bytes", "bytearray"]
)
def test_root_forms_give_the_same_names(tmp_path, monkeypatch, form):
    root = Path(make_tree(tmp_path / "root", {"a.txt": "abc", "sub": {"b.bin": "0123456789"}}).decode())
    os.symlink(root, tmp_path / "alias")
    monkeypatch.chdir(tmp_path)
    arg = {
        "absolute": str(root),
        "trailing-slash": str(root) + "/",
        "relative": "root",
        "dot-dot": "root/sub/..",
        "via-link": "alias",
        "bytes": os.fsencode(root),
        "bytearray": bytearray(os.fsencode(root)),
    }[form]
    assert libtarnex.populate_data(arg) == 0
    assert sorted(catalog()) == [(b"a.txt", 3), (b"sub/b.bin", 10)]


# --- links ------------------------------------------------------------------------


def test_links(tmp_path):
    (tmp_path / "outside.txt").write_bytes(b"12345")
    # A name kept elsewhere for a link to point at, itself a link (as in
    # /etc/alternatives): followed from one directory to the next.
    make_tree(tmp_path / "alternatives", {"name": Link("../outside.txt")})
    root = tmp_path / "root"
    make_tree(
        root,
        {
            "target.txt": "abcdef",
            "dir": {"inner": "x"},
            "to-inside": Link("target.txt"),
            "to-outside": Link("../outside.txt"),
            "to-outside-abs": Link(str(tmp_path / "outside.txt")),
            "to-an-alternative": Link(str(tmp_path / "alternatives" / "name")),
            "to-an-alternative-rel": Link("../alternatives/name"),
            "to-dir": Link("dir"),
            "dangling": Link("nowhere"),
            "chain": Link("to-inside"),
            "through-a-link": Link("to-dir/inner"),
            "fifo": Fifo(),
            "to-fifo": Link("fifo"),
        },
    )
    code, records = scan(root)
    assert (code, records) == reference_scan(root)
    assert code == 0
    assert sorted(records) == [
        (b"../outside.txt", 5),
        (b"../outside.txt", 5),
        (b"../outside.txt", 5),
        (b"../outside.txt", 5),
        (b"dir/inner", 1),
        (b"dir/inner", 1),
        (b"target.txt", 6),
        (b"target.txt", 6),
        (b"target.txt", 6),
    ]
    assert libtarnex.search_file("target.txt") == 6
    assert libtarnex.search_file("../outside.txt") == 5
    assert libtarnex.search_file("to-inside") == -3


def test_link_resolved_through_a_linked_root(tmp_path):
    make_tree(tmp_path / "real", {"f": "1234", "l": Link("f")})
    os.symlink(tmp_path / "real", tmp_path / "alias")
    assert scan(tmp_path / "alias") == (0, reference_scan(tmp_path / "real")[1])
    assert sorted(catalog()) == [(b"f", 4), (b"f", 4)]


def test_self_referencing_link_ends_the_scan_keeping_earlier_records(tree):
    # One directory per listing position makes the walk order predictable enough:
    # whatever came before the loop stays, and nothing after it is read.
    root = tree({"d": {"a": "1", "loop": Link("loop"), "b": "22"}})
    code, records = scan(root)
    assert (code, records) == reference_scan(root)
    assert code == -3
    assert set(records) <= {(b"d/a", 1), (b"d/b", 2)}


# --- sizes and names ---------------------------------------------------------------


def test_five_gib_sparse_file_keeps_its_exact_size(tree):
    big = 5 * 2**30 + 7
    root = tree({"big": Sparse(big), "small": "1"})
    assert libtarnex.populate_data(str(root)) == 0
    assert dict(catalog())[b"big"] == big
    assert libtarnex.get_total_bytes() == big + 1
    assert libtarnex.max_file() == big
    assert libtarnex.search_file("big") == big


def test_names_that_are_not_utf8(tree):
    root = tree({b"caf\xe9.txt": "abcd", "ok.txt": "1"})
    assert libtarnex.populate_data(str(root)) == 0
    assert libtarnex.get_file_count() == 2
    bad = [i for i in range(2) if catalog()[i][0] == b"caf\xe9.txt"][0]
    with pytest.raises(UnicodeDecodeError):
        libtarnex.get_files()
    with pytest.raises(UnicodeDecodeError):
        libtarnex.get_file_name(bad)
    assert libtarnex.get_file_size(bad) == 4
    assert libtarnex.get_file_name(1 - bad) == "ok.txt"
    assert libtarnex.search_file(b"caf\xe9.txt") == 4


def test_second_scan_replaces_files_but_the_index_accumulates(tree):
    first = tree({"only-a": "1", "both": "22"}, name="a")
    second = tree({"only-b": "333", "both": "4444"}, name="b")
    assert libtarnex.populate_data(str(first)) == 0
    assert libtarnex.populate_data(str(second)) == 0
    assert sorted(libtarnex.get_files()) == ["both", "only-b"]
    assert libtarnex.search_file("only-a") == 1
    assert libtarnex.search_file("both") == 4
    assert libtarnex.max_file() == 4
    assert libtarnex.populate_data(str(first / "missing")) == -1
    assert libtarnex.search_file("only-b") == 3


def test_tree_deeper_than_path_max(tmp_path):
    expected = make_deep(tmp_path, 300)
    assert len(expected) > os.pathconf("/", "PC_PATH_MAX")
    assert libtarnex.populate_data(str(tmp_path)) == 0
    assert libtarnex.get_files() == [expected]
    assert libtarnex.get_file_size(0) == 2


@pytest.mark.parametrize("depth, limit", [(1100, 24), (1100, 1024), (2000, 256)])
def test_tree_deeper_than_the_descriptor_limit(tmp_path, depth, limit):
    # Past the usual soft limit of 1,024 descriptors, one per level: the walk
    # lets go of upper levels' descriptors and reopens them on the way back.
    # One process scans within a generous limit, then past the given one.
    (tmp_path / "root").mkdir()
    make_tree(tmp_path / "root", {"top": "123", "z": {"f": "4"}})
    expected = make_deep(tmp_path / "root", depth)
    try:
        out = child_ok(
            f"""
            import json, resource, libtarnex as t
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            scans = []
            for n in (min(hard, 4096), {limit}):
                resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard))
                code = t.populate_data({str(tmp_path / "root")!r})
                scans.append([code, sorted(t.get_files()), t.get_total_bytes()])
            print(json.dumps(scans))
            """
        )
    finally:
        subprocess.run(["rm", "-rf", str(tmp_path / "root")], check=True)  # too deep for rmtree
    assert json.loads(out) == [[0, sorted(["top", "z/f", expected]), 6]] * 2


# --- comparison with the reference walk ----------------------------------------------

NAMES = st.sampled_from(
    [b"a", b"b.txt", b".dot", b"long-" + b"n" * 40, b"sp ace", b"\xff\xfe", b"caf\xc3\xa9", b"Z", b"1"]
)
LINK_TARGETS = st.sampled_from(
    ["a", "b.txt", "../a", "sub", "nowhere", "../../outside.txt", "OUTSIDE_ABS", "OUTSIDE_DIR", "."]
)


def _entries(children):
    return st.dictionaries(
        NAMES,
        st.one_of(
            st.binary(max_size=64),
            st.builds(Link, LINK_TARGETS),
            st.just(Fifo()),
            children,
        ),
        max_size=6,
    )


TREES = st.recursive(_entries(st.just({})), _entries, max_leaves=25)


def _resolve_outside(spec: dict, outside: Path) -> dict:
    resolved = {}
    for name, entry in spec.items():
        if isinstance(entry, dict):
            entry = _resolve_outside(entry, outside)
        elif isinstance(entry, Link):
            target = {b"OUTSIDE_ABS": outside / "outside.txt", b"OUTSIDE_DIR": outside}.get(
                entry.target, entry.target
            )
            entry = Link(target)
        resolved[name] = entry
    return resolved


@settings(
    max_examples=150,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(spec=TREES)
def test_generated_trees_match_the_reference_walk(spec):
    with tempfile.TemporaryDirectory() as tmp:
        base = Path(tmp)
        make_tree(base, {"outside.txt": "outside!"})
        root = base / "x" / "root"
        make_tree(root, _resolve_outside(spec, base))
        code, records = scan(root)
        assert (code, records) == reference_scan(root)
        # The index holds the size of the last record of each name.
        for name, size in dict(records).items():
            assert libtarnex.search_file(name) == size


@pytest.mark.slow
def test_usr_matches_the_reference_walk():
    code, records = scan("/usr")
    assert code == 0 and len(records) > 1000
    assert (code, records) == reference_scan("/usr")


# --- permissions (made real for root by dropping capabilities) -----------------------


def test_permission_cases(tmp_path):
    make_tree(
        tmp_path,
        {
            "open": {"a": "1", "closed": {"hidden": "22"}, "b": "333"},
            "locked": {"x": "4444"},
            "above": {"root": {"y": "5"}},
            "linkout": {"l": Link("../above/root/y")},
        },
    )
    os.chmod(tmp_path / "open" / "closed", 0o000)
    os.chmod(tmp_path / "locked", 0o000)
    os.chmod(tmp_path / "above", 0o600)  # readable, but nothing below it can be reached
    try:
        out = child_ok(
            f"""
            import libtarnex as t
            base = {str(tmp_path)!r}
            for sub in ("open", "locked", "above/root", "linkout"):
                code = t.populate_data(base + "/" + sub)
                print(sub, code, sorted(t.get_files()))
            """,
            prefix=UNPRIVILEGED,
        )
    finally:
        for p in ("open/closed", "locked", "above"):
            os.chmod(tmp_path / p, 0o755)
    assert out.splitlines() == [
        "open 0 ['a', 'b']",
        "locked 0 []",
        "above/root -3 []",
        "linkout -3 []",
    ]


# --- descriptors ------------------------------------------------------------------------


def test_no_descriptor_outlives_a_scan(tree):
    root = tree({"d": {"e": {"f": "1"}}, "loopdir": {"loop": Link("loop")}, "file": "x"})
    before = open_fds()
    for arg in (root, root / "loopdir", root / "file", root / "missing", root / "d"):
        libtarnex.populate_data(str(arg))
    assert open_fds() == before


@pytest.mark.parametrize(
    "target,name",
    [
        ("../abc/f", b"../abc/f"),
        ("../a/f", b"../a/f"),
        ("../ab-x/f", b"../ab-x/f"),
        ("../../f", b"../../f"),
        ("sub/f", b"sub/f"),
        ("./sub/../sub/f", b"sub/f"),
    ],
)
def test_link_names_relative_to_a_root_with_lookalike_siblings(tmp_path, target, name):
    make_tree(
        tmp_path,
        {"f": "1", "p": {"ab": {"sub": {"f": "22"}}, "abc": {"f": "333"}, "a": {"f": "4"},
                         "ab-x": {"f": "55555"}}},
    )
    root = tmp_path / "p" / "ab"
    os.symlink(target, root / "link")
    code, records = scan(root)
    assert (code, records) == reference_scan(root)
    assert name in [n for n, _ in records]


# --- links and roots deeper than PATH_MAX -----------------------------------------------

LONG = "d" * 200  # 25 of these make a path past PATH_MAX
NO_PROC = ("unshare", "--mount", "--propagation", "private",
           "sh", "-c", 'umount -l /proc && exec "$0" "$@"')


# The sanitizers' runtimes read /proc themselves.
NEEDS_PROC = pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs /proc")
PROC_PREFIXES = [
    pytest.param((), id="with-proc"),
    pytest.param(NO_PROC, id="without-proc", marks=NEEDS_PROC),
]


def _at_depth(base: Path, depth: int) -> int:
    """A descriptor on the directory `depth` levels of LONG below base."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        child = os.open(LONG, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    return fd


DEEP_SCAN = """
    import json, os, libtarnex as t
    {setup}
    code = t.populate_data({root!r})
    print(json.dumps([code, t.get_files(), [t.get_file_size(i) for i in range(t.get_file_count())]]))
"""


@pytest.mark.parametrize("prefix", PROC_PREFIXES)
@pytest.mark.parametrize("case", ["link-beside-deep-file", "short-link-to-deep-file", "deep-root"])
def test_links_and_roots_deeper_than_path_max(tmp_path, case, prefix):
    leaf = make_deep(tmp_path, 25, name=LONG)  # 25 * 201 bytes, then "leaf"
    assert len(str(tmp_path / leaf)) > 4096
    if case == "link-beside-deep-file":
        fd = _at_depth(tmp_path, 25)
        os.symlink("leaf", "l", dir_fd=fd)
        setup, root, want = "", str(tmp_path), [leaf, leaf]
    elif case == "short-link-to-deep-file":
        fd = _at_depth(tmp_path, 12)
        os.symlink("/".join([LONG] * 13 + ["leaf"]), "l", dir_fd=fd)
        setup, root, want = "", str(tmp_path), [leaf, leaf]
    else:
        # The root's own path is past PATH_MAX: scanned as "." from inside it,
        # with links that climb out of it and back.
        fd = _at_depth(tmp_path, 25)
        os.symlink("leaf", "l", dir_fd=fd)
        os.symlink(f"../{LONG}/leaf", "up-and-back", dir_fd=fd)
        os.symlink(f"../{LONG}", "parent-dir", dir_fd=fd)
        setup = (f"fd = os.open({str(tmp_path)!r}, os.O_RDONLY)\n"
                 f"    for _ in range(25):\n"
                 f"        fd2 = os.open({LONG!r}, os.O_RDONLY, dir_fd=fd); os.close(fd); fd = fd2\n"
                 f"    os.fchdir(fd)")
        root, want = ".", ["leaf", "leaf", "leaf"]
    os.close(fd)
    out = child_ok(DEEP_SCAN.format(setup=setup, root=root), prefix=prefix)
    code, names, sizes = json.loads(out)
    assert code == 0
    assert sorted(names) == sorted(want)
    assert sizes == [2] * len(want)


@NEEDS_PROC
@pytest.mark.parametrize("seed", range(3))
def test_link_names_are_the_same_without_proc(tmp_path, seed):
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(seed, files=300, dirs=20, links=120))
    want = reference_scan(root)
    code = f"""
        import json, libtarnex as t
        print(json.dumps([t.populate_data({str(root)!r}), t.get_files()]))
        """
    out = child_ok(code, prefix=NO_PROC)
    got_code, names = json.loads(out)
    assert (got_code, names) == (want[0], [n.decode() for n, _ in want[1]])


@NEEDS_PROC
def test_link_names_without_proc_need_no_read_permission_above_the_root(tmp_path):
    # Only search permission on the directories above the root, as the
    # kernel's own resolution needs: the names come out all the same.
    make_tree(tmp_path, {"p": {"root": {"f": "1", "d": {"g": "22"}, "l": Link("d/g"),
                                        "up": Link("../root/f")}}})
    root = tmp_path / "p" / "root"
    want = reference_scan(root)
    os.chmod(tmp_path / "p", 0o311)
    try:
        out = child_ok(
            f"""
            import json, libtarnex as t
            print(json.dumps([t.populate_data({str(root)!r}), t.get_files()]))
            """,
            prefix=NO_PROC + UNPRIVILEGED,
        )
    finally:
        os.chmod(tmp_path / "p", 0o755)
    assert json.loads(out) == [want[0], [n.decode() for n, _ in want[1]]]


# --- trees big enough for every thread --------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
def test_large_random_trees_match_the_reference_walk(tmp_path, seed):
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(100 + seed, files=4000, dirs=150, links=200, loops=seed % 2))
    code, records = scan(root)
    assert (code, records) == reference_scan(root)
    for name, size in dict(records).items():
        assert libtarnex.search_file(name) == size


# --- totals -------------------------------------------------------------------------------


def test_totals_are_exact_past_64_bits():
    shm = Path("/dev/shm")
    if not shm.is_dir():
        pytest.skip("no tmpfs at /dev/shm")
    with tempfile.TemporaryDirectory(dir=shm) as tmp:
        # tmpfs allows sparse files up to 2**63 - 1 bytes.
        try:
            make_tree(tmp, {"a": Sparse(2**62), "b": Sparse(2**62), "c": Sparse(2**62),
                            "d": Sparse(2**63 - 1)})
        except OSError as e:
            pytest.skip(f"tmpfs refuses huge sparse files: {e}")
        assert libtarnex.populate_data(tmp) == 0
        assert libtarnex.get_total_bytes() == 3 * 2**62 + 2**63 - 1
        assert libtarnex.max_file() == 2**63 - 1


# --- the name store -----------------------------------------------------------------------


def test_names_from_every_scan_answer_after_the_store_has_grown_many_times(tmp_path):
    # Each tree holds several MiB of names, many times the store's chunk.
    trees = []
    for t in range(3):
        spec = {f"dir-{t}-{d}": {f"{'n' * 180}-{t}-{d}-{i}": b"" for i in range(2000)}
                for d in range(4)}
        spec["shared"] = b"x" * (t + 1)
        trees.append(make_tree(tmp_path / f"t{t}", spec))
    for root in trees:
        assert libtarnex.populate_data(root) == 0
    assert libtarnex.search_file("shared") == 3  # the latest scan's size
    for t in range(3):
        assert libtarnex.search_file(f"dir-{t}-3/{'n' * 180}-{t}-3-1999") == 0
    (tmp_path / "t0" / "shared").write_bytes(b"y" * 7)
    for _ in range(3):  # rescans store no name again and keep every answer
        assert libtarnex.populate_data(trees[0]) == 0
    assert libtarnex.search_file("shared") == 7
    assert libtarnex.search_file(f"dir-2-0/{'n' * 180}-2-0-0") == 0
    assert sorted(libtarnex.get_files())[:2] == sorted(
        [f"dir-0-0/{'n' * 180}-0-0-0", f"dir-0-0/{'n' * 180}-0-0-1"])
