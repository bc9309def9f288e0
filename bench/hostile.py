"""Trees built to be slow: names solved to collide under an unkeyed hash, and
a walk order that defeats a median-of-three quicksort. Each is compared with
ordinary input of the same size, in the same run; a ratio near 1 means the
attack buys nothing.

The names are solved against the unkeyed hash this module's index once used
(a multiply and rotate per eight bytes, then a final mix): any fixed hash
can be solved this way, and the index now hashes with a key of its own that
no tree can know.
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

MASK = (1 << 64) - 1
MUL = 0xBF58476D1CE4E5B9
MUL_INVERSE = pow(MUL, -1, 1 << 64)

# Scans one tree, then sorts by name; prints both times.
SORT_CHILD = """
import sys, time, libtarnex
assert libtarnex.populate_data(sys.argv[1]) == 0
start = time.perf_counter()
libtarnex.sort_file_on_name()
print(time.perf_counter() - start, 0, libtarnex.get_file_count())
"""


def _rotr(x: int, r: int) -> int:
    return ((x >> r) | (x << (64 - r))) & MASK


def _word_step(h: int, word: int) -> int:
    h = ((h ^ word) * MUL) & MASK
    return ((h << 31) | (h >> 33)) & MASK


def solved_names(count: int, seed: int = 3) -> list[bytes]:
    """Sixteen-byte names that share the whole 64-bit state of the unkeyed
    hash after their two words, so they share its value: the first word is
    random, the second is solved so the state lands on one target."""
    rng = random.Random(seed)
    start = 0x243F6A8885A308D3 ^ ((16 * 0x9E3779B97F4A7C15) & MASK)
    target = rng.getrandbits(64)
    need = (_rotr(target, 31) * MUL_INVERSE) & MASK  # (h1 ^ w2) must be this
    names: set[bytes] = set()
    while len(names) < count:
        first = bytes(rng.choice(_ALLOWED) for _ in range(8))
        h1 = _word_step(start, int.from_bytes(first, "little"))
        second = (h1 ^ need).to_bytes(8, "little")
        if 0 in second or 0x2F in second:
            continue  # not a file name
        assert _word_step(h1, int.from_bytes(second, "little")) == target
        names.add(first + second)
    return sorted(names)


_ALLOWED = [b for b in range(1, 256) if b != 0x2F]


def ordinary_names(count: int, seed: int = 4) -> list[bytes]:
    rng = random.Random(seed)
    names: set[bytes] = set()
    while len(names) < count:
        names.add(bytes(rng.choice(_ALLOWED) for _ in range(16)))
    return sorted(names)


def _fill(root: Path, names: list[bytes]) -> Path:
    """A directory holding `names` as empty files, created in that order."""
    # Marked done beside the tree, not in it: one more entry in the listing
    # would shift the walk order the sort figure depends on.
    done = root.parent / (root.name + ".complete")
    if done.exists():
        return root
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    done.touch()
    return root


def killer_keys(count: int, work: Path) -> list[int]:
    """Keys in the order that defeats a median-of-three quicksort (built by
    bench/killer.cpp, which runs that quicksort's partition)."""
    exe = work / "killer"
    here = Path(__file__).resolve().parent
    if not exe.exists():
        subprocess.run(["g++", "-std=c++17", "-O2", "-o", str(exe), str(here / "killer.cpp")],
                       check=True)
    out = subprocess.run([str(exe), str(count)], capture_output=True, text=True, check=True)
    return [int(k) for k in out.stdout.split()]


def listing_order(root: Path) -> list[bytes]:
    with os.scandir(os.fsencode(root)) as it:
        return [entry.name for entry in it]


def tmpfs_work() -> Path | None:
    """A place on tmpfs, which lists a directory newest first: creating files
    in reverse gives the walk any order we like."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        return shm / "libtarnex-bench-hostile"
    return None


def bench_hostile(results, timed_child, interleave, scan_child: str, names: int, sorted_names: int,
                  reps: int, work: Path | None = None) -> None:
    """`work` defaults to a place on tmpfs; elsewhere the walk order, and so
    the sort figure, may not be the adversarial one."""
    work = work or tmpfs_work()
    if work is None:
        results.note("hostile trees skipped: no writable tmpfs at /dev/shm")
        return
    work.mkdir(parents=True, exist_ok=True)
    solved = _fill(work / f"solved-{names}", solved_names(names))
    plain = _fill(work / f"ordinary-{names}", ordinary_names(names))
    times = interleave(reps, {
        "solved": lambda: timed_child(scan_child, str(solved))[0],
        "ordinary": lambda: timed_child(scan_child, str(plain))[0],
    })
    results.add(f"scan of names solved against an unkeyed hash / ordinary names ({names:,})",
                times["solved"], times["ordinary"])

    keys = killer_keys(sorted_names, work)
    text = [b"%08d" % k for k in keys]
    # Newest first: create in reverse to have the walk meet them in order.
    killer = _fill(work / f"killer-{sorted_names}", text[::-1])
    shuffled = list(text)
    random.Random(5).shuffle(shuffled)
    calm = _fill(work / f"shuffled-{sorted_names}", shuffled)
    if listing_order(killer) != text:
        results.note("sort against median of three skipped: the file system does not list "
                     "newest first, so the walk order cannot be chosen")
        return
    times = interleave(reps, {
        "killer": lambda: timed_child(SORT_CHILD, str(killer))[0],
        "shuffled": lambda: timed_child(SORT_CHILD, str(calm))[0],
    })
    results.add(f"sort_file_on_name, walk order against median of three / shuffled "
                f"({sorted_names:,})", times["killer"], times["shuffled"])


if __name__ == "__main__":  # a quick look: python bench/hostile.py
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import bench  # noqa: E402

    res = bench.Results()
    bench_hostile(res, bench.timed_child, bench.interleave, bench.SCAN_CHILD, 20_000, 20_000, 3)
