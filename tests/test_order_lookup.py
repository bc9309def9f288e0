"""Sorting the catalog and looking files up in it."""

from __future__ import annotations

import os
import random

import pytest

import libtarnex
from support import Sparse, catalog, child_ok, make_tree, scan


def scan_flat(tmp_path, names_and_sizes) -> None:
    """Scans a directory holding exactly these files."""
    root = tmp_path / "flat"
    spec = {name: Sparse(size) for name, size in names_and_sizes}
    make_tree(root, spec)
    assert libtarnex.populate_data(str(root)) == 0


def summary():
    return (
        libtarnex.get_file_count(),
        libtarnex.get_total_bytes(),
        libtarnex.max_file(),
        sorted(catalog()),
    )


# --- ordering -------------------------------------------------------------------

# Each row lists names in the order a name sort must give them.
NAME_ORDERS = {
    "case": ["Readme.txt", "Zeta", "alpha", "readme.txt"],
    "prefix-first": ["a", "a.txt", "ab"],
    "slash-is-a-byte": ["docs-old.txt", "docs.txt", "docs/a.txt", "docs0.txt"],
    "dirs-interleave": ["src/b.txt", "src/b/c.txt", "src/bz.txt"],
    "high-bytes-last": ["Z.txt", "z.txt", "é.txt"],
    "digits-not-natural": ["file10", "file2", "file_"],
}


@pytest.mark.parametrize("case", NAME_ORDERS)
def test_name_sort_is_unsigned_byte_order(tmp_path, case):
    expected = NAME_ORDERS[case]
    spec: dict = {}
    for name in expected:
        *dirs, leaf = name.split("/")
        node = spec
        for d in dirs:
            node = node.setdefault(d, {})
        node[leaf] = "x"
    make_tree(tmp_path / "r", spec)
    assert libtarnex.populate_data(str(tmp_path / "r")) == 0
    libtarnex.sort_file_on_name()
    assert libtarnex.get_files() == expected


@pytest.mark.parametrize("seed", range(5))
def test_name_sort_of_names_sharing_long_prefixes(tmp_path, seed):
    # Names from a tiny alphabet, prefixes of one another and equal for
    # stretches on either side of every eighth byte, with bytes past 0x7f and
    # the same file met twice through links.
    rng = random.Random(seed)
    alphabet = [b"a", b"b", b"\xc3\xa9", b"/"]
    root = tmp_path / "r"
    root.mkdir()
    for _ in range(400):
        stem = b"".join(rng.choice(alphabet[:3]) for _ in range(rng.randrange(1, 20)))
        parts = [p for p in (stem[: rng.randrange(0, len(stem) + 1)], stem) if p]
        rel = b"/".join(parts[:1] + [b"x" * rng.randrange(1, 12) + parts[-1]])
        path = os.path.join(os.fsencode(root), rel)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "ab"):
                pass
        except (IsADirectoryError, NotADirectoryError, FileExistsError):
            continue
    for i, (name, _) in enumerate(scan(root)[1][:20]):
        os.symlink(name, os.path.join(os.fsencode(root), b"link%d" % i))
    code, records = scan(root)
    assert code == 0 and len(records) > 100
    libtarnex.sort_file_on_name()
    assert [name for name, _ in catalog()] == sorted(name for name, _ in records)


def test_name_sort_of_non_utf8_bytes(tmp_path):
    make_tree(tmp_path / "r", {b"\xff": "", b"\x80z": "", b"~": "", b"\xc3\xa9": ""})
    assert libtarnex.populate_data(str(tmp_path / "r")) == 0
    libtarnex.sort_file_on_name()
    assert [name for name, _ in catalog()] == [b"~", b"\x80z", b"\xc3\xa9", b"\xff"]


def test_size_sort_uses_all_64_bits(tmp_path):
    sizes = [5 * 2**30, 2**32, 1, 2**32 - 1, 0, 3]
    scan_flat(tmp_path, [(f"f{i}", s) for i, s in enumerate(sizes)])
    libtarnex.sort_file_on_byte()
    assert [libtarnex.get_file_size(i) for i in range(len(sizes))] == sorted(sizes)
    # Each name still goes with its own size.
    assert all(int(libtarnex.get_file_name(i)[1:]) == sizes.index(libtarnex.get_file_size(i))
               for i in range(len(sizes)))


def test_sorts_leave_every_other_answer_unchanged(tmp_path):
    rng = random.Random(7)
    scan_flat(tmp_path, [(f"n{rng.randrange(10**6):06}", rng.randrange(10**4)) for _ in range(300)])
    before = summary()
    lookups = {name: libtarnex.search_file(name) for name in libtarnex.get_files()}
    listed = libtarnex.get_files()
    snapshot = list(listed)
    for sort in (libtarnex.sort_file_on_byte, libtarnex.sort_file_on_name, libtarnex.sort_file_on_byte):
        assert sort() is None
        assert summary() == before
        assert {name: libtarnex.search_file(name) for name in lookups} == lookups
    sizes = [libtarnex.get_file_size(i) for i in range(libtarnex.get_file_count())]
    assert sizes == sorted(sizes)
    assert listed == snapshot


def test_sorts_give_one_order_whatever_the_start(tmp_path):
    scan_flat(tmp_path, [(f"f{i:03}", (i * 37) % 101) for i in range(101)])
    libtarnex.sort_file_on_byte()
    libtarnex.sort_file_on_name()
    by_name = catalog()
    libtarnex.sort_file_on_name()
    assert catalog() == by_name == sorted(by_name)
    libtarnex.sort_file_on_byte()
    by_size = catalog()
    libtarnex.sort_file_on_name()
    libtarnex.sort_file_on_byte()
    assert catalog() == by_size == sorted(by_size, key=lambda r: r[1])


@pytest.mark.parametrize("files", [{}, {"only": "abc"}], ids=["empty", "one"])
def test_sorting_tiny_catalogs(tmp_path, files):
    make_tree(tmp_path / "r", files)
    assert libtarnex.populate_data(str(tmp_path / "r")) == 0
    before = catalog()
    assert libtarnex.sort_file_on_byte() is None
    assert libtarnex.sort_file_on_name() is None
    assert catalog() == before


@pytest.mark.slow
def test_sorts_match_python_sorted_on_usr():
    code, records = scan("/usr")
    assert code == 0
    libtarnex.sort_file_on_name()
    assert catalog() == sorted(records)
    libtarnex.sort_file_on_byte()
    sizes = [libtarnex.get_file_size(i) for i in range(libtarnex.get_file_count())]
    assert sizes == sorted(size for _, size in records)
    assert sorted(catalog()) == sorted(records)


# --- lookups ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "query,expected",
    [
        ("docs/Guide.txt", 11),
        ("docs/guide.txt", -3),
        ("DOCS/Guide.txt", -3),
        ("./docs/Guide.txt", -3),
        ("docs//Guide.txt", -3),
        ("docs\\Guide.txt", -3),
        ("docs/Guide.txt/", -3),
        ("Guide.txt", -3),
        ("docs/Guide", -3),
        ("docs", -3),
        ("", -3),
        (None, -3),
        ("empty", 0),
        ("docs/Guide.txt\0trailing", 11),
        (b"docs/Guide.txt", 11),
        (bytearray(b"empty"), 0),
    ],
)
def test_search_is_exact_byte_equality(tmp_path, query, expected):
    make_tree(tmp_path / "r", {"docs": {"Guide.txt": "x" * 11}, "empty": ""})
    assert libtarnex.populate_data(str(tmp_path / "r")) == 0
    assert libtarnex.search_file(query) == expected
    assert libtarnex.search_file(query) == expected  # a miss never inserts


def test_search_remembers_earlier_scans(tmp_path):
    make_tree(tmp_path / "a", {"first-only": "1", "shared": "22"})
    make_tree(tmp_path / "b", {"shared": "4444", "second-only": ""})
    assert libtarnex.populate_data(str(tmp_path / "a")) == 0
    assert libtarnex.populate_data(str(tmp_path / "b")) == 0
    assert libtarnex.search_file("first-only") == 1
    assert libtarnex.search_file("shared") == 4
    assert libtarnex.search_file("second-only") == 0
    assert libtarnex.max_file() == 4
    assert libtarnex.get_file_count() == 2


def test_search_keeps_sizes_of_every_width(tmp_path):
    # Sizes from 4 GiB up do not fit where the index keeps the others: each
    # name keeps its own size as it changes width either way, and while the
    # table grows under them (in a child, so that the index starts empty).
    widths = [0, 2**32 - 1, 2**32, 5 * 2**30 + 7, 2**33 + 3, 1]
    names = [f"w{i}" for i in range(len(widths))]
    for tree, sizes in (("a", widths), ("b", widths[::-1])):
        make_tree(tmp_path / tree, {n: Sparse(s) for n, s in zip(names, sizes)})
    make_tree(tmp_path / "many", {f"m{i}": "" for i in range(3000)})
    out = child_ok(
        f"""
        import libtarnex as t
        names = {names!r}
        for tree in ("a", "many", "b", "a"):
            assert t.populate_data({str(tmp_path)!r} + "/" + tree) == 0
            print(*[t.search_file(n) for n in names], t.search_file("m2999"))
        """
    )
    rows = [list(map(int, line.split())) for line in out.splitlines()]
    assert rows == [widths + [-3], widths + [0], widths[::-1] + [0], widths + [0]]


@pytest.mark.parametrize(
    "sizes,expected",
    [([], -1), ([0, 0], 0), ([7], 7), ([3, 9, 9, 1], 9), ([2**33, 5], 2**33)],
)
def test_max_file(tmp_path, sizes, expected):
    scan_flat(tmp_path, [(f"f{i}", s) for i, s in enumerate(sizes)])
    assert libtarnex.max_file() == expected
    libtarnex.sort_file_on_name()
    assert libtarnex.max_file() == expected


def test_lookups_before_any_scan_in_a_fresh_process():
    out = child_ok(
        """
        import libtarnex as t
        print(t.search_file("x"), t.search_file(None), t.search_file(""), t.max_file())
        t.sort_file_on_name(); t.sort_file_on_byte()
        print(t.get_files())
        """
    )
    assert out.split() == ["-3", "-3", "-3", "-1", "[]"]


def test_missing_root_leaves_the_index(tmp_path):
    make_tree(tmp_path / "a", {"kept": "123"})
    assert libtarnex.populate_data(str(tmp_path / "a")) == 0
    assert libtarnex.populate_data(os.fspath(tmp_path / "missing")) == -1
    assert libtarnex.max_file() == -1
    assert libtarnex.search_file("kept") == 3
