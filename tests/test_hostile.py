"""Listings and statuses as a hostile or broken file system gives them, and
trees changed under the walk at the worst moment: the catalog driver's hooks
(tests/native/fs_hooks.cpp) make a status without a file type, type bytes
the walk does not know, a directory swapped for a link to one outside the
tree once it has been listed, and a directory replaced by one that reuses
its inode number while the walk had let go of it. A trace of every open,
listing and status query shows whether the walk ever reached outside its
root."""

from __future__ import annotations

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

import mounts
from native_driver import NO_TYPES, ONE_CPU, run, scan_both
from support import make_deep, make_tree, reference_scan


def outside(trace: Path, root: Path) -> list[bytes]:
    """The calls of the trace that reached anything but `root` and what is below it."""
    inside = os.fsencode(os.path.realpath(root))
    bad = []
    for line in trace.read_bytes().splitlines():
        path = line.split(b" ", 3)[3]
        if path != inside and not path.startswith(inside + b"/"):
            bad.append(line)
    return bad


def without(records: list[tuple[bytes, int]], name: bytes) -> list[tuple[bytes, int]]:
    return [(n, s) for n, s in records if n != name and not n.startswith(name + b"/")]


def listing(directory: Path) -> list[str]:
    return os.listdir(directory)  # in the order getdents64 gives them


# --- statuses and types ---------------------------------------------------------------


@pytest.mark.parametrize("wide", [False, True], ids=["walk", "helpers"])
@pytest.mark.parametrize("kind", ["file", "directory"])
def test_a_status_without_a_file_type_is_passed_over(tmp_path, driver, kind, wide):
    # Linux's NFS client lists an entry whose type the server sent as
    # invalid as DT_UNKNOWN, and its status then has no file type: it is
    # neither a regular file nor a directory, and the scan goes on. Wide,
    # with every type unknown, the helpers query the directory's types.
    root = tmp_path / "root"
    blank = {"inner": "abc", "deeper": {"x": "12"}} if kind == "directory" else "blank!"
    others = {f"f{i}": "x" * (i % 7) for i in range(300 if wide else 5)}
    make_tree(root, {"a": {**others, "blank": blank, "sub": {"g": "1234"}}, "z.txt": "zz"})
    code, records = reference_scan(root)
    want = (code, without(records, b"a/blank"))
    env = {"LIBTARNEX_NO_MODE": "blank", **(NO_TYPES if wide else {})}
    parallel, sequential = scan_both(driver, root, env=env)
    assert (parallel.code, parallel.records) == want
    assert (sequential.code, sequential.records) == want
    assert want[0] == 0 and len(want[1]) == len(records) - (2 if kind == "directory" else 1)


TYPE_BYTES = [(kind, byte) for byte in (0x88, 0xFF, 14, 0x42) for kind in ("file", "directory")]


@pytest.mark.parametrize("wide", [False, True], ids=["walk", "helpers"])
@pytest.mark.parametrize("kind,byte", TYPE_BYTES, ids=[f"{k}-{b:#x}" for k, b in TYPE_BYTES])
def test_a_type_byte_the_walk_does_not_know_is_queried(tmp_path, driver, kind, byte, wide):
    # A FUSE server's entry type reaches d_type unchecked: 0x88 and 0xff,
    # bytes the walk might use for its own notes, DT_WHT (14) and any other.
    # Not a type the walk knows, it is unknown: the status says what it is.
    root = tmp_path / "root"
    odd = {"inner": "abc", "deeper": {"x": "12"}} if kind == "directory" else "seven!!"
    others = {f"f{i}": "x" * (i % 7) for i in range(300 if wide else 5)}
    make_tree(root, {"a": {**others, "odd": odd, "sub": {"g": "1234"}}, "z.txt": "zz"})
    want = reference_scan(root)
    env = {"LIBTARNEX_TYPE_BYTE": f"odd:{byte:x}", **(NO_TYPES if wide else {})}
    parallel, sequential = scan_both(driver, root, env=env)
    assert (parallel.code, parallel.records) == want
    assert (sequential.code, sequential.records) == want


# --- links swapped in for directories -------------------------------------------------

# Listing reads that wait, as on a network or FUSE mount: the walk reads
# the tree ahead of itself.
SLOW_LISTINGS = {"LIBTARNEX_SLOW_LISTING": "1000"}


@pytest.mark.parametrize("prefix", [(), ONE_CPU], ids=["cores", "one-core"])
def test_reading_ahead_never_follows_a_link_swapped_in_for_a_listed_directory(
    tmp_path, driver, prefix
):
    # The directory the walk comes to last is swapped for a link to one
    # outside the tree as soon as it has been listed, which reading ahead
    # does long before the walk gets there; the outside directory holds
    # what the listing named, so that a path through the link leads on.
    root, away = tmp_path / "root", tmp_path / "outside"
    make_tree(away, {"sub": {"deeper": {"secret": "s"}, "secret": "s"}})
    make_tree(root, {f"d{i}": {"sub": {"deeper": {"f": "1"}, "g": "22"}} for i in range(100)})
    last = root / listing(root)[-1]
    code, records = reference_scan(root)
    assert code == 0
    trace = tmp_path / "trace"
    env = {**SLOW_LISTINGS, "LIBTARNEX_SWAP_AFTER_LIST": f"{last}:{away}",
           "LIBTARNEX_TRACE": str(trace)}
    (scan,), _ = run(driver, f"scan:{root}", prefix=prefix, env=env)
    assert last.is_symlink(), "the directory was never listed to its end"
    assert outside(trace, root) == []
    # Whether the walk met the link or the directory it replaced, what it
    # recorded is what it would have recorded without the swap, up to there.
    assert scan.code in (0, -3)
    assert scan.records == records[: len(scan.records)]


SWAPPER = r"""
import os, random, sys, time
rng = random.Random(int(sys.argv[1]))
paths = sys.argv[2:]  # below root/, mirrored below outside/
swaps = 0
while not os.path.exists("stop"):
    path = rng.choice(paths)
    try:
        os.rename(path, path + ".swapped")
    except OSError:
        continue
    os.symlink("../" * path.count("/") + "outside/" + path.split("/", 1)[1], path)
    swaps += 1
    time.sleep(rng.random() * 0.004)
    os.unlink(path)
    os.rename(path + ".swapped", path)
    time.sleep(rng.random() * 0.0005)
print(swaps)
"""


@pytest.mark.parametrize("seed", range(2))
def test_links_swapped_in_and_out_by_another_user_never_lead_outside(tmp_path, driver, seed):
    # The owner of a part of the tree, with no privilege at all, swaps its
    # directories for links to directories outside the tree and back while
    # the tree is scanned and read ahead: no open, listing or status query
    # may reach outside the root, whatever the scans return.
    python = "/usr/bin/python3"
    if not os.access(python, os.X_OK) or shutil.which("setpriv") is None:
        pytest.skip("needs /usr/bin/python3 and setpriv")
    if os.geteuid() != 0:
        pytest.skip("changing user needs root")
    work = tmp_path / "work"
    tree = {f"d{i}": {"sub": {"deeper": {f"f{k}": "1" for k in range(20)}, "g": "22"}}
            for i in range(40)}
    make_tree(work / "root", tree)
    make_tree(work / "outside", tree)
    paths = [f"root/d{i}" for i in range(40)] + [f"root/d{i}/sub" for i in range(40)]
    subprocess.run(["chown", "-R", "nobody:nogroup", str(work)], check=True)
    swapper = subprocess.Popen(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all",
         "--bounding-set=-all", python, "-I", "-c", SWAPPER, str(seed), *paths],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    trace = tmp_path / "trace"
    try:
        time.sleep(0.1)
        env = {**SLOW_LISTINGS, "LIBTARNEX_TRACE": str(trace)}
        scans, _ = run(driver, *[f"scan:{work / 'root'}"] * 6, env=env)
    finally:
        (work / "stop").touch()
        out, err = swapper.communicate(timeout=60)
    assert swapper.returncode == 0, err.decode(errors="replace")
    assert int(out) > 0
    assert all(s.code in (0, -3) for s in scans)
    assert outside(trace, work / "root") == []


# --- a directory replaced while its descriptor was let go -------------------------------


def test_a_let_go_directory_replaced_by_one_with_its_inode_number_stops_the_walk(driver):
    # Out of descriptors, the walk lets go of the directories above it and
    # reopens them on the way back. At the first reopening one
    # of them is removed and made again, its chain moved back into it and
    # its other subdirectories replaced by ones of the same names but other
    # files: ext4 gives it the inode number just freed. A walk holding the
    # descriptor could no longer have reached the removed directory's
    # entries; the walk stops there, and never records a file the tree did
    # not hold when it was listed.
    reason = mounts.ext4_unavailable()
    if reason:
        pytest.skip(reason)
    with mounts.Ext4Image(filetype=True, size_mb=32) as img:
        root, fill = img.path / "root", img.path / "fill"
        root.mkdir()
        make_deep(root, 100, name="c")
        level = root / "/".join(["c"] * 10)
        # Subdirectories listed after the chain are walked once the walk
        # comes back up to their parent.
        i = 0
        while listing(level).index("c") == len(listing(level)) - 1:
            make_tree(level / f"x{i}", {"old": "1"})
            make_tree(fill / f"x{i}", {"new": "22"})
            i += 1
        code, records = reference_scan(root)
        assert code == 0
        ino = os.stat(level).st_ino
        env = {"LIBTARNEX_REPLACE_ON_REOPEN": f"{level}:{fill}"}
        # No workers: they might list the other subdirectories before the
        # walk runs out of descriptors, and nothing would be reopened.
        (scan,), _ = run(driver, "workers:0", f"scan:{root}", prefix=("prlimit", "--nofile=32"),
                         env=env)
        assert os.listdir(fill) == [], "the walk never reopened a directory"
        if os.stat(level).st_ino != ino:
            pytest.skip("the file system gave the new directory another inode number")
        assert scan.records == records[: len(scan.records)]
        assert scan.code == -3
