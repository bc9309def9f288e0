"""The catalog built without Python: the parallel walk against the sequential
one and the reference, failures planted at random places, descriptor limits,
a 32-bit build, and the index left alone by an empty scan.

The driver is built with AddressSanitizer and UBSan, or with whatever
LIBTARNEX_NATIVE_SANITIZER names (`make test-tsan` sets "thread")."""

from __future__ import annotations

import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import mounts
from native_driver import (CATALOG, HERE, NO_TYPES, ONE_CPU, SANITIZER, SLOW, build_driver,
                           multicore, run, scan_both)
from support import (UNPRIVILEGED, Link, Sparse, make_deep, make_tree, random_tree,
                     reference_scan, unsearchable)


@pytest.mark.parametrize("seed", range(6))
def test_parallel_walk_matches_the_sequential_walk_and_the_reference(tmp_path, driver, seed):
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(seed))
    parallel, sequential = scan_both(driver, root)
    if multicore():
        assert parallel.threads > 0
    assert (parallel.code, parallel.records) == (sequential.code, sequential.records)
    assert (parallel.code, parallel.records) == reference_scan(root)
    assert parallel.total == sum(size for _, size in parallel.records)


@pytest.mark.parametrize("seed", range(3))
def test_links_named_without_openat2_as_with_it(tmp_path, driver, seed):
    # Most links are named in one open that refuses links on the way (a
    # bare name beside the link, in one status query); the rest, and every
    # link where the kernel has no openat2, component by component. Every
    # way gives every name the reference gives.
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, {**random_tree(60 + seed, files=400, dirs=30, links=200),
                     "absolute": Link(str(tmp_path.resolve() / "outside.txt"))})
    opened = []
    for env in ({}, {"LIBTARNEX_NO_OPENAT2": "1"}):
        trace = tmp_path / f"trace{len(opened)}"
        (scan,), _ = run(driver, f"scan:{root}", env={**env, "LIBTARNEX_TRACE": str(trace)})
        assert (scan.code, scan.records) == reference_scan(root)
        opened.append(sum(" sys_openat2 ok " in line for line in trace.read_text().splitlines()))
    assert opened[0] > 0 and opened[1] == 0


def test_links_to_a_file_beside_them_are_named_without_an_open(tmp_path, driver):
    root = tmp_path / "root"
    make_tree(root, {"f": "1", "l": Link("f"), "d": {"g": "22", "m": Link("g")}})
    trace = tmp_path / "trace"
    (scan,), _ = run(driver, f"scan:{root}", env={"LIBTARNEX_TRACE": str(trace)})
    assert (scan.code, scan.records) == reference_scan(root)
    assert sorted(scan.records) == [(b"d/g", 2), (b"d/g", 2), (b"f", 1), (b"f", 1)]
    assert "sys_openat2" not in trace.read_text()


@pytest.mark.parametrize("slow", [False, True], ids=["fast", "slow"])
@pytest.mark.parametrize("seed", range(4))
def test_listings_without_types_match_the_sequential_walk_and_the_reference(
    tmp_path, driver, seed, slow
):
    # Even seeds: a few wide directories, whose types are found on the
    # helpers even from memory. Odd seeds: many small ones, withholding the
    # types of a third of the entries only, so that entries of both kinds,
    # queried apart, meet in the same directories.
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(20 + seed, files=3000, dirs=8 + 300 * (seed % 2)))
    no_types = NO_TYPES if seed % 2 == 0 else {"LIBTARNEX_NO_TYPES": "3"}
    parallel, sequential = scan_both(driver, root, env=no_types)
    if multicore():
        assert parallel.threads > 0
    assert (parallel.code, parallel.records) == (sequential.code, sequential.records)
    assert (parallel.code, parallel.records) == reference_scan(root)
    if slow:
        # Waiting requests are kept many at a time in flight, cores or not:
        # helpers for the status queries, more threads reading ahead.
        for prefix in ((), ONE_CPU):
            (waiting,), _ = run(driver, f"scan:{root}", prefix=prefix, env={**no_types, **SLOW})
            assert (waiting.code, waiting.records) == (sequential.code, sequential.records)
            assert waiting.threads > 16


@pytest.mark.parametrize("seed", range(10))
def test_failures_planted_in_listings_without_types_cut_where_the_sequential_walk_stops(
    tmp_path, driver, seed
):
    # Status queries fail for a few entries of every kind at random places
    # (the driver fails those whose names begin "FAIL"), and some trees hold
    # link loops or directories that may be listed but not searched too.
    rng = random.Random(seed)
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(40 + seed, files=2000, dirs=rng.choice([6, 80]),
                                loops=rng.choice([0, 0, 1])))
    entries = sorted(root.rglob("*"))
    for p in rng.sample(entries, k=rng.choice([0, 1, 3])):
        if p.exists() or p.is_symlink():  # not below one renamed already
            p.rename(p.with_name("FAIL" + p.name))
    dirs = sorted(p for p in root.rglob("*") if p.is_dir() and not p.is_symlink())
    locked = rng.sample(dirs, k=rng.choice([0, 0, 1]))
    env = {**NO_TYPES, "LIBTARNEX_FAIL_PREFIX": "FAIL", **(SLOW if seed % 2 else {})}
    with unsearchable(locked):
        parallel, sequential = scan_both(driver, root, prefix=UNPRIVILEGED, env=env)
    assert (parallel.code, parallel.records) == (sequential.code, sequential.records)
    if not locked:  # the reference walk runs as root, where modes do not hold
        want = reference_scan(root, failing=lambda name: name.startswith(b"FAIL"))
        assert (parallel.code, parallel.records) == want


@pytest.mark.parametrize("seed", range(8))
def test_failures_planted_at_random_places_cut_the_catalog_where_a_sequential_walk_stops(
    tmp_path, driver, seed
):
    # Two kinds of failure: a link loop, met by the walk itself, and a
    # directory that may be listed but not searched, whose files' status
    # queries fail on the helper threads.
    rng = random.Random(seed)
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(seed, loops=rng.choice([0, 1, 2])))
    dirs = sorted(p for p in root.rglob("d*") if p.is_dir() and not p.is_symlink())
    locked = rng.sample(dirs, k=min(len(dirs), rng.choice([0, 1, 2])))
    with unsearchable(locked):
        parallel, sequential = scan_both(driver, root, prefix=UNPRIVILEGED)
    assert parallel.code == sequential.code
    assert parallel.records == sequential.records
    if locked or parallel.code != 0:
        assert parallel.code == -3


def test_a_descriptor_limit_the_sequential_walk_meets_is_met_in_parallel(tmp_path, driver):
    # Deep and wide: a helper thread holding directories open must not turn
    # a limit the sequential walk lives within into a failure.
    make_tree(tmp_path / "root", random_tree(7, files=3000, dirs=200, links=0))
    make_deep(tmp_path / "root", 40, name="deep")
    root = tmp_path / "root"
    for limit in (48, 64, 128):
        prefix = ("prlimit", f"--nofile={limit}")
        parallel, sequential = scan_both(driver, root, prefix=prefix)
        assert (parallel.code, parallel.records) == (sequential.code, sequential.records), limit
        assert sequential.code == 0
        # Workers taking a few jobs at once, run whole or given back, hold
        # the descriptors of more than one job until they end.
        for batching in (1, 2):
            (batched,), _ = run(driver, f"batching:{batching}", "workers:15", f"scan:{root}",
                                prefix=prefix)
            assert (batched.code, batched.records) == (0, sequential.records), (limit, batching)


def test_signals_reach_the_calling_thread_alone(tmp_path, driver):
    # A timer signals the process throughout a slow scan, while every kind
    # of thread runs: helpers, threads reading ahead, directories listed
    # ahead. None of them may take a signal meant for the caller.
    make_tree(tmp_path / "root", random_tree(9, files=2000, dirs=200))
    _, other = run(driver, f"signals:{tmp_path / 'root'}", env={**NO_TYPES, **SLOW})
    seen, elsewhere = map(int, other[0].split()[1:])
    assert seen > 20
    assert elsewhere == 0


def deep_tree(root: Path, seed: int, depth: int = 1100) -> None:
    """Random trees at the top, along and at the bottom of a chain of `depth`
    directories of one-letter names (short enough for the reference walk)."""
    make_tree(root, random_tree(seed, files=300, dirs=20, links=40))
    make_deep(root, depth, name="c")
    for level in (depth // 3, depth):
        make_tree(root / "/".join(["c"] * level),
                  random_tree(seed + level, files=200, dirs=15, links=0))


@pytest.mark.parametrize("slow", [False, True], ids=["fast", "slow"])
@pytest.mark.parametrize("types", [True, False], ids=["types", "no-types"])
def test_a_tree_deeper_than_the_descriptor_limit_scans_whole(tmp_path, driver, types, slow):
    # The walk lets go of the descriptors of upper levels when it runs out
    # and reopens them on the way back; slow, directories read ahead hold
    # descriptors too, until the limit stops that.
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    deep_tree(root, 3)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + 2000)  # the reference walk recurses once a level
    try:
        want = reference_scan(root)
    finally:
        sys.setrecursionlimit(limit)
    assert want[0] == 0
    env = {**({} if types else NO_TYPES), **(SLOW if slow else {})}
    try:
        for limit in (16, 64):
            prefix = ("prlimit", f"--nofile={limit}")
            parallel, sequential = scan_both(driver, root, prefix=prefix, env=env)
            assert (parallel.code, parallel.records) == want, limit
            assert (sequential.code, sequential.records) == want, limit
    finally:
        subprocess.run(["rm", "-rf", str(root)], check=True)  # too deep for rmtree


@pytest.mark.parametrize("limit", [24, 32, 64])
def test_a_directory_moved_while_its_descriptor_was_let_go_stops_the_walk(tmp_path, driver, limit):
    # A chain whose every level also holds an empty directory listed after
    # the next level: each level is kept open for it while the walk goes
    # down, until descriptors run out and they are let go. The first
    # directory reopened is moved elsewhere just before: reopened, it is not
    # the one the walk left, and the walk must stop rather than list
    # another directory in its place.
    root = tmp_path / "root"
    root.mkdir()
    make_deep(root, 100, name="c")
    for k in range(100):
        (root / "/".join(["c"] * k) / "z").mkdir()
    env = {"LIBTARNEX_MOVE_ON_REOPEN": str(tmp_path / "moved")}
    # At 64, idle workers may open each level's "z" as soon as it is listed,
    # and so never run short: there the walk alone, which holds every level
    # open on its way down.
    prefix = ("prlimit", f"--nofile={limit}", *(ONE_CPU if limit == 64 else ()))
    (scan,), _ = run(driver, f"scan:{root}", prefix=prefix, env=env)
    assert scan.code == -3
    # A prefix of the walk: the leaf, or nothing where a "z" comes first.
    assert scan.records in ([(b"/".join([b"c"] * 100) + b"/leaf", 2)], [])
    assert (tmp_path / "moved").is_dir()


def test_an_empty_scan_leaves_the_index_alone(tmp_path, driver):
    root = tmp_path / "root"
    make_tree(root, random_tree(3, files=5000, links=0))
    (tmp_path / "empty").mkdir()
    f0 = next(root.rglob("f0")).relative_to(root)
    scans, found = run(driver, f"scan:{root}", f"scan:{tmp_path / 'missing'}",
                       f"scan:{tmp_path / 'empty'}", f"scan:{root}", f"find:{f0}")
    big, missing, empty, again = scans
    assert big.code == 0 and big.count == 5000
    assert (missing.code, missing.allocs) == (-1, 0)
    assert (empty.code, empty.count, empty.allocs) == (0, 0, 0)
    # A rescan of the same names stores nothing new, not even a chunk of names.
    assert again.records == big.records and again.allocs == 0
    assert found == [b"find %d" % dict(big.records)[os.fsencode(f0)]]


@pytest.fixture(scope="session")
def driver32(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("native32")
    exe = build_driver(out, "-m32", "-fsanitize=address,undefined", "-fno-sanitize-recover=all")
    if exe.name != "driver":  # no 32-bit sanitizer runtime: the plain build still tells much
        exe = build_driver(out, "-m32")
    if exe.name != "driver":
        pytest.skip(f"no 32-bit toolchain (Debian's g++-multilib): {str(exe)[:200]}")
    return exe


def test_32_bit_build_reads_large_files(tmp_path, driver32):
    make_tree(tmp_path / "root", {"huge": Sparse(5 * 2**30), "text": "a\nb\nc"})
    scans, other = run(driver32, f"scan:{tmp_path / 'root'}", f"lines:{tmp_path / 'root' / 'text'}",
                       f"lines:{tmp_path / 'root' / 'huge'}")
    (scan,) = scans
    assert scan.code == 0
    assert sorted(scan.records) == [(b"huge", 5 * 2**30), (b"text", 5)]
    assert scan.total == 5 * 2**30 + 5
    assert other == [b"lines 3", b"lines 1"]


def test_32_bit_line_count_past_two_billion_lines(driver32):
    shm = Path("/dev/shm")
    if not shm.is_dir():
        pytest.skip("no tmpfs at /dev/shm")
    path = shm / f"libtarnex-lines-{os.getpid()}"
    try:
        with open(path, "wb") as f:
            block = b"\n" * 2**26
            for _ in range(32):
                f.write(block)
            f.write(b"\n" * 5)
        _, other = run(driver32, f"lines:{path}")
    finally:
        path.unlink(missing_ok=True)
    assert other == [b"lines %d" % (2**31 + 5)]


def test_lookups_never_read_past_a_stored_name(tmp_path, driver32):
    # Names of 255 bytes fill a chunk of the name store exactly, so the last
    # one ends at the chunk's end; longer names looked up must not compare
    # past it. The 32-bit build keeps no hash bits in its slots, so every
    # probe compares names, and AddressSanitizer sees any byte too many.
    root = tmp_path / "full"
    root.mkdir()
    for i in range(4096):
        (root / (f"{i:04}" + "n" * 251)).touch()
    scans, other = run(driver32, f"scan:{root}", "probe:20000:300", "probe:20000:256")
    assert scans[0].count == 4096
    assert other == [b"probe done", b"probe done"]


@pytest.mark.parametrize("seed,loops", [(5, 0), (6, 1)])
def test_every_failed_allocation_keeps_a_prefix_and_no_descriptor(tmp_path, driver, seed, loops):
    # The scan is run once for each allocation it makes, failing that one:
    # every run keeps a prefix of the full catalog and closes what it opened
    # (and, built with AddressSanitizer, frees what it allocated).
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(seed, files=600, dirs=40, links=60, loops=loops))
    _, other = run(driver, f"faults:{root}")
    *bad, summary = other
    runs, failures = map(int, summary.split()[1:])
    assert runs > 50
    assert (failures, bad) == (0, [])


@pytest.mark.parametrize("indexing", ["workers:-1", "aslimit"],
                         ids=["indexed-after", "indexed-during"])
def test_an_index_short_of_memory_holds_the_first_records_it_has_room_for(tmp_path, driver,
                                                                          indexing):
    # No table for the whole catalog can be had, smaller ones can: the
    # scan reports -4 and keeps every record, and the index holds them from
    # the first one on, as many as a table that fits takes.
    root = tmp_path / "root"
    make_tree(root, {f"d{i}": {f"f{k:04}": "x" * (k % 7) for k in range(1000)} for i in range(6)})
    limit = 64 * 1024  # bytes: a table of 4,096 slots, where 6,000 records want 7,505
    code, records = reference_scan(root)
    (scan,), other = run(driver, indexing, f"calloclimit:{limit}", f"scan:{root}", "indexed")
    assert code == 0 and (scan.code, scan.records) == (-4, records)
    lead, found = map(int, other[0].split()[1:])
    # Three fifths of the slots that fit: a table that halved once is still
    # filled to four fifths before it grows.
    assert lead == found and limit // 16 * 3 // 5 <= found < len(records)


@pytest.mark.skipif(not multicore(), reason="one core: no workers either way")
@pytest.mark.parametrize("fraction,workers", [(0.5, False), (1, True)],
                         ids=["below-memory", "at-memory"])
def test_workers_start_under_a_limit_on_data_only_if_memory_would_run_out_first(
        tmp_path, driver, fraction, workers):
    # Under a limit on data that may be met before the machine's memory is,
    # no worker starts and the index grows as the walk goes; a batch
    # system's limit at the machine's memory changes nothing. The catalog
    # is the same either way.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    root = tmp_path / "root"
    make_tree(root, random_tree(3))
    code, records = reference_scan(root)
    (scan,), _ = run(driver, f"datalimit:{int(memory * fraction)}", f"scan:{root}")
    assert (scan.code, scan.records) == (code, records)
    assert (scan.threads > 0) == workers


def drop_page_cache() -> bool:
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def test_reading_ahead_on_a_cold_cache_changes_nothing(tmp_path, driver):
    # From disk, the pool grows past the cores to keep many requests in
    # flight; the records must be those of the same walk from memory, link
    # names included.
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(11, files=6000, dirs=2500, links=150, loops=0))
    if not drop_page_cache():
        pytest.skip("cannot drop the page cache (needs root)")
    (cold,), _ = run(driver, f"scan:{root}")
    warm, sequential = scan_both(driver, root)
    assert (cold.code, cold.records) == (warm.code, warm.records) == (
        sequential.code, sequential.records)
    assert (cold.code, cold.records) == reference_scan(root)
    if cold.threads <= warm.threads:
        pytest.skip("the cache was not cold enough for the pool to grow")


def test_name_sort_on_hard_names_within_a_small_stack(tmp_path):
    exe = tmp_path / "sort_names"
    cmd = ["g++", "-std=c++17", "-O1", f"-fsanitize={SANITIZER}", f"-I{CATALOG}",
           "-include", str(HERE / "native" / "sort_counter.h"),
           str(CATALOG / "sort.cpp"), str(HERE / "native" / "sort_names.cpp"), "-o", str(exe)]
    subprocess.run(cmd, check=True, capture_output=True)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(["prlimit", "--stack=1048576", str(exe)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr[-2000:]


@pytest.mark.parametrize("indexing", ["workers:-1", "aslimit"],
                         ids=["indexed-after", "indexed-during"])
def test_names_solved_against_a_known_key_do_not_pile_up(tmp_path, driver, indexing):
    # Names chosen so that, under one key, they all start their probes from
    # the same few slots: indexed under that key, the run of slots they make
    # grows until the index draws a new key; a process with a key of its own
    # never sees a long run at all. Either way every name is found, those
    # whose hash was worked out under the old key as the walk listed them
    # included.
    key = "0123456789abcdef:fedcba9876543210"
    root = tmp_path / "solved"
    root.mkdir()
    run(driver, f"solve:{key}:6000:{root}")
    names = sorted(os.listdir(root))
    assert len(names) == 6000
    probes = [f"find:{n}" for n in names]
    (known,), found_known = run(driver, indexing, f"key:{key}", f"scan:{root}", "rekeys", *probes)
    (own,), found_own = run(driver, indexing, f"scan:{root}", "rekeys", *probes)
    assert known.code == own.code == 0 and known.count == own.count == 6000
    if indexing == "aslimit":
        assert known.threads == own.threads == 0  # the limit was seen
    assert found_known[0] != b"rekeys 0"
    assert found_own[0] == b"rekeys 0"
    assert found_known[1:] == found_own[1:] == [b"find 0"] * len(probes)


def test_a_scan_cut_to_no_records_keeps_none_of_its_names(tmp_path, driver):
    # The first directory may be listed but not searched: its files are met
    # by name and then lost to the first failed status query. Their names
    # must not stay behind in the store, scan after scan.
    root = tmp_path / "root"
    make_tree(root, {"locked": {f"file{i:04}": "x" for i in range(500)}})
    with unsearchable([root / "locked"]):
        scans, stored = run(driver, "stored", *[f"scan:{root}"] * 5, "stored",
                            prefix=UNPRIVILEGED)
    assert [(s.code, s.count) for s in scans] == [(-3, 0)] * 5
    assert stored == [b"stored 0 0"] * 2


@pytest.mark.parametrize("indexing", ["workers:-1", "aslimit"],
                         ids=["indexed-after", "indexed-during"])
@pytest.mark.parametrize("links", [300, 3000])
def test_names_met_twice_are_stored_once_and_their_room_mostly_taken_back(tmp_path, driver,
                                                                          links, indexing):
    # A link to a file in the tree is recorded under that file's name, met
    # twice. The first scan into an empty index leaves the room of a few
    # such names where it is (64 KiB of them at most, or a sixteenth of the
    # scan's names) rather than move every later name; past that, and in
    # every later scan, what follows is packed down. The names are indexed
    # once the walk is over, or, under a limit on memory, as it goes.
    root = tmp_path / "root"
    files = {f"d{i}": {f"file-with-a-longish-name-{k:03}": "x" for k in range(100)}
             for i in range(20)}
    rng = random.Random(links)
    for i in range(links):
        d, k = rng.randrange(20), rng.randrange(100)
        files[f"d{i % 20}"][f"link{i}"] = Link(f"../d{d}/file-with-a-longish-name-{k:03}")
    make_tree(root, files)
    (tmp_path / "one").mkdir()
    (tmp_path / "one" / "file").write_text("1")
    code, records = reference_scan(root)
    names = [name for name, _ in records]
    unique = sum(len(n) + 1 for n in set(names))
    total = sum(len(n) + 1 for n in names)
    first, stored = run(driver, indexing, f"scan:{root}", "stored")
    if indexing == "aslimit":
        assert first[0].threads == 0  # the limit was seen
    later, stored_later = run(driver, indexing, f"scan:{tmp_path / 'one'}",
                              f"scan:{root}", "stored")
    assert [(s.code, s.records) for s in first + later[1:]] == [(code, records)] * 2
    chunk, end = map(int, stored[0].split()[1:])
    assert chunk == 0 and unique <= end <= unique + max(64 * 1024, total // 16)
    assert stored_later == [b"stored 0 %d" % (unique + len(b"file\0"))]
    probes = [f"find:{os.fsdecode(n)}" for n in sorted(set(names))]
    _, found = run(driver, f"scan:{root}", *probes)
    assert found == [b"find %d" % size for _, size in sorted(set(records))]


SLOW_NO_TYPES = {**NO_TYPES, "LIBTARNEX_SLOW_STATUS": "300", "LIBTARNEX_SLOW_LISTING": "300"}


@pytest.mark.parametrize(
    "seed,loops,files,dirs,env",
    [(5, 0, 4000, 80, {}), (6, 1, 4000, 80, {}), (7, 0, 1500, 3, NO_TYPES),
     (8, 1, 600, 12, SLOW_NO_TYPES), (9, 0, 3000, 2, {}), (10, 1, 3000, 2, NO_TYPES)],
    ids=["types", "types-loop", "no-types", "slow-no-types", "wide", "wide-no-types-loop"],
)
def test_a_stop_at_every_check_keeps_a_prefix_and_leaves_nothing_running(tmp_path, driver, seed,
                                                                          loops, files, dirs, env):
    # The scan is run once for each time it asks its interrupt check, told to
    # stop that time: with helpers querying status and types, a batch being
    # filled, links being resolved and, slowed, the calling thread waiting
    # for the helpers and reading ahead running, workers measuring a wide
    # directory's entries and naming its links, every run ends with a prefix
    # of the full catalog, every thread joined and every descriptor closed.
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(seed, files=files, dirs=dirs, links=60, loops=loops))
    scans, other = run(driver, f"scan:{root}", f"stop:{root}", env=env)
    *bad, summary = other
    runs, failures, _ = map(int, summary.split()[1:])
    if multicore():
        assert scans[0].threads > 0
    assert runs > 20
    assert (failures, bad) == (0, [])


def test_stops_while_workers_name_a_wide_directorys_links_end_cleanly(tmp_path, driver):
    # Links through a link to a directory are named a component at a time,
    # each step asking whether to stop: stopped while idle workers name a
    # wide directory's links, every run still ends with a prefix of the
    # catalog, every thread joined and every descriptor closed.
    root = tmp_path / "root"
    make_tree(root, {"real": {"t": "12345"}, "c": Link("real"),
                     **{f"f{i}": "x" for i in range(100)},
                     **{f"l{i}": Link("c/t") for i in range(700)}})
    scans, other = run(driver, "workers:4", f"scan:{root}", f"stop:{root}:2", env=SLOW)
    *bad, summary = other
    runs, failures, _ = map(int, summary.split()[1:])
    assert scans[0].code == 0 and scans[0].count == 801
    assert runs > 5
    assert (failures, bad) == (0, [])


def test_stops_during_a_large_scan_keep_a_prefix_whose_every_name_is_found(tmp_path, driver):
    # Indexing a large catalog would go on for a few tens of milliseconds
    # after a stop at most: told to stop by a check that takes longer than
    # that (as a slow handler might), the scan would cut the catalog where
    # indexing got to. Either way it keeps a prefix whose every name is found.
    root = tmp_path / "root"
    make_tree(root, {f"d{i}": {f"f{k}": "x" * (k % 3) for k in range(300)} for i in range(40)})
    scans, other = run(driver, f"scan:{root}", f"stop:{root}:13:60000")
    *bad, summary = other
    runs, failures, cut = map(int, summary.split()[1:])
    assert scans[0].count == 12000
    assert runs > 10
    assert (failures, bad) == (0, [])
    # The walk indexes as it goes: what is left to index when it stops is
    # too little to be cut.
    assert cut == 0


# --- the pool of workers -------------------------------------------------------------


@pytest.mark.parametrize("slow", [False, True], ids=["fast", "slow"])
@pytest.mark.parametrize("types", [True, False], ids=["types", "no-types"])
def test_every_number_of_workers_gives_the_same_catalog_and_code(tmp_path, driver, types, slow):
    # From none (the calling thread runs every job) to many more than the
    # cores: the walk's order and its codes never depend on who listed what.
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(31, files=600, dirs=120))
    failing = tmp_path / "failing"
    make_tree(failing, random_tree(32, files=600, dirs=120, links=0))
    env = {**({} if types else NO_TYPES), **(SLOW if slow else {})}
    fail = {**env, "LIBTARNEX_FAIL_PREFIX": "f1"}  # a planted failure: the walk ends there
    want = reference_scan(root)
    want_failing = reference_scan(failing, failing=lambda name: name.startswith(b"f1"))
    assert want_failing[0] == -3 and want_failing[1]
    for workers in (0, 1, 2, 8, 15, 32, 64):
        # Half of them taking turns to open and close (the descriptor gate),
        # whatever the storage: the gate off again once each scan ends. And
        # workers taking a few jobs at once whenever they can, running them
        # all or giving back all but the first.
        gating = int(workers in (2, 15, 64))
        batching = 1 + workers % 2
        ops = (f"gating:{gating}", f"batching:{batching}", f"workers:{workers}")
        scans, (gated, batches) = run(driver, *ops, f"scan:{root}", "gated", "batches", env=env)
        failed, (gated_failing, _) = run(driver, *ops, f"scan:{failing}", "gated", "batches",
                                         env=fail)
        assert [(s.code, s.records) for s in scans + failed] == [want, want_failing], workers
        # With workers, the walk runs on a thread of its own beside them.
        assert scans[0].threads == workers + (workers > 0)
        assert gated == gated_failing == b"gated %d 0" % gating, workers
        # How many batches a scan takes is the scheduler's (under a
        # sanitizer even a single worker may take none); what goes back is not.
        taken, given_back = map(int, batches.split()[1:])
        if batching == 2:  # every job after the first of each
            assert given_back >= taken, workers


@pytest.mark.parametrize("slow", [False, True], ids=["fast", "slow"])
def test_only_many_workers_on_storage_that_answers_at_once_take_turns_to_open(tmp_path, driver,
                                                                             slow):
    # Slow storage never gates its opens (each may wait on it), nor do a few
    # workers. Whether storage answers at once is judged by the clock, and a
    # loaded machine may judge it slow now and then: one scan in three is
    # enough.
    make_tree(tmp_path, random_tree(33, files=1500, dirs=300))
    env = SLOW if slow else {}
    _, few = run(driver, "workers:8", f"scan:{tmp_path}", "gated", env=env)
    assert few == [b"gated 0 0"]
    many = [run(driver, "workers:15", f"scan:{tmp_path}", "gated", env=env)[1][0]
            for _ in range(3)]
    if slow:
        assert set(many) == {b"gated 0 0"}
    else:
        assert b"gated 1 0" in many and set(many) <= {b"gated 1 0", b"gated 0 0"}


def test_the_descriptor_gate_lets_a_few_in_and_starts_over_in_a_forked_child(driver):
    # Sixteen threads through it at once never find more than its four
    # places taken, and every place comes back; a thread that finds them
    # all held for long goes in without one; a child forked while other
    # threads hold them all (as a fork during a scan would) finds them free.
    _, out = run(driver, "gate")
    most, back, out_without, forked = map(int, out[0].split()[1:])
    assert 2 <= most <= 4
    assert (back, out_without, forked) == (1, 1, 1)


def test_the_queue_gives_out_directories_in_walk_order_whatever_the_walk_takes_out(driver):
    # A directory's subdirectories are queued together, as one run; those
    # the walk takes out itself, at the head of a run not on top or in the
    # middle of one, leave the rest to come out in walk order, counted.
    _, out = run(driver, "queue")
    assert out == [b"queue root a a1 b | 4 5 3 2 0 "]


@pytest.mark.parametrize("slow", [False, True], ids=["fast", "slow"])
@pytest.mark.parametrize("types", [True, False], ids=["types", "no-types"])
def test_wide_directories_measured_by_every_idle_worker_give_the_same_catalog(
        tmp_path, driver, types, slow):
    # Three directories of over a thousand entries each, links of every kind
    # among them: idle workers measure their entries a chunk at a time, and
    # the job still takes them, and meets a failure, in listing order.
    make_tree(tmp_path, {"outside.txt": "outside!"})
    root = tmp_path / "root"
    make_tree(root, random_tree(36, files=3600, dirs=2, links=400))
    assert max(len(os.listdir(d)) for d in (root, root / "d0", root / "d1")) > 1000
    env = {**({} if types else NO_TYPES), **(SLOW if slow else {})}
    want = reference_scan(root)
    # One file's status fails, late in a wide directory's listing, and one
    # early in the first directory listed with many files of that prefix.
    # In the same tree without links: a link to a failing file fails where
    # the link is met, which the reference does not model.
    failing = tmp_path / "failing"
    make_tree(failing, random_tree(36, files=3600, dirs=2, links=0))
    cases = [(prefix, reference_scan(failing, failing=lambda name, p=prefix: name.startswith(p)))
             for prefix in (b"f3333", b"f2")]
    assert all(code == -3 and records for _, (code, records) in cases)
    # Without links (which other directories' jobs follow into it), only
    # the threads that measured a directory's entries query their status.
    plain = tmp_path / "plain"
    make_tree(plain, random_tree(37, files=3600, dirs=2, links=0))
    trace = tmp_path / "trace"
    scans, _ = run(driver, "workers:8", f"scan:{plain}", env={**env, "LIBTARNEX_TRACE": str(trace)})
    assert (scans[0].code, scans[0].records) == reference_scan(plain)
    measured_by: dict[bytes, set[bytes]] = {}
    for line in trace.read_bytes().splitlines():
        tid, call, _, path = line.split(b" ", 3)
        if call == b"fstatat":
            measured_by.setdefault(os.path.dirname(path), set()).add(tid)
    assert max(len(tids) for tids in measured_by.values()) > 1
    for workers in (0, 1, 2, 8, 15, 64):
        scans, _ = run(driver, f"workers:{workers}", *[f"scan:{root}"] * 2, env=env)
        assert [(s.code, s.records) for s in scans] == [want] * 2, workers
        for prefix, want_failing in cases:
            failed, _ = run(driver, f"workers:{workers}", f"scan:{failing}",
                            env={**env, "LIBTARNEX_FAIL_PREFIX": prefix.decode()})
            assert (failed[0].code, failed[0].records) == want_failing, (workers, prefix)
    # Short of descriptors, the links a worker could not name are named by
    # the job, which waits for descriptors as a sequential walk would.
    for workers in (0, 8, 15, 64):
        (limited,), _ = run(driver, f"workers:{workers}", f"scan:{root}",
                            prefix=("prlimit", "--nofile=20"), env=env)
        assert (limited.code, limited.records) == want, workers


@pytest.fixture(scope="module", params=[True, False], ids=["types", "no_types"])
def hash_ordered_image(request):
    """An ext4 image, whose indexed directories list in the order of their
    names' hashes: directories of thousands of entries, links among them,
    and the same without links, for failures the reference can model."""
    if mounts.ext4_unavailable():
        pytest.skip(str(mounts.ext4_unavailable()))

    def fill(base: Path) -> None:
        make_tree(base, {"outside.txt": "outside!"})
        make_tree(base / "root", random_tree(71, files=6000, dirs=2, links=400))
        make_tree(base / "plain", random_tree(72, files=6000, dirs=2, links=0))
        rng = random.Random(73)
        # (A capped read takes the dots and 542 such entries: the rest are a
        # handful, fewer than the ranges they are split into.)
        make_tree(base / "narrow", {f"d{i}": {f"f{k:04d}": "x" * (k % 3)
                                              for k in range(rng.randrange(545, 565))}
                                    for i in range(40)})

    with mounts.Ext4Image(fill=fill, filetype=request.param, size_mb=256) as img:
        yield img.path


@pytest.mark.parametrize("falling", [False, True], ids=["in_order", "positions_fall"])
def test_wide_listings_read_in_ranges_by_several_workers_are_the_reference_walk(
        hash_ordered_image, driver, falling):
    # Each wide listing is read in ranges of its hash order, the job reading
    # the first and idle workers the others, and put together range by
    # range: the same catalog, failures and all. Where a range's positions
    # fall (as no file system listing in hash order gives them), the split
    # is undone and the job reads on itself.
    root, plain = hash_ordered_image / "root", hash_ordered_image / "plain"
    assert max(len(os.listdir(d)) for d in (root, root / "d0", root / "d1")) > 1500
    want = reference_scan(root)
    failing = [(prefix, reference_scan(plain, failing=lambda name, p=prefix: name.startswith(p)))
               for prefix in (b"f5555", b"f2")]
    # (Where hash order puts a failing name first, nothing comes before it.)
    assert all(code == -3 for _, (code, _) in failing) and any(r for _, (_, r) in failing)
    env = {"LIBTARNEX_FALLING_POSITIONS": "1"} if falling else {}
    read = undone = 0
    for workers in (2, 8, 15, 64):
        scans, out = run(driver, "ranges:64", f"workers:{workers}", *[f"scan:{root}"] * 2,
                         "ranges", env=env)
        assert [(s.code, s.records) for s in scans] == [want] * 2, workers
        for prefix, want_failing in failing:
            failed, more = run(driver, "ranges:64", f"workers:{workers}", f"scan:{plain}", "ranges",
                               env={**env, "LIBTARNEX_FAIL_PREFIX": prefix.decode()})
            assert (failed[0].code, failed[0].records) == want_failing, (workers, prefix)
            out += more
        for line in out:
            r, u = map(int, line.split()[1:])
            read, undone = read + r, undone + u
    # In hash order, workers other than the job read ranges and no split is
    # undone; with falling positions, no range they read is taken.
    assert (read > 0, undone > 0) == (not falling, falling)


@pytest.mark.parametrize("ranges", [1, 2])
def test_a_range_the_hashes_leave_empty_takes_nothing_of_the_next(hash_ordered_image, driver,
                                                                   ranges):
    # Reads cut short (as a file system may) leave a wide directory's first
    # read near its end, and the ranges of what is left outnumber its
    # entries: a range with none in it must not take the next range's first
    # as its own, or that file would come out twice.
    narrow = hash_ordered_image / "narrow"
    want = reference_scan(narrow)
    env = {"LIBTARNEX_LISTING_CAP": "17408"}
    tried = 0
    for workers in (2, 8):
        scans, out = run(driver, f"ranges:{ranges}", f"workers:{workers}", f"scan:{narrow}",
                         "ranges", env=env)
        assert (scans[0].code, scans[0].records) == want, workers
        tried += sum(map(int, out[0].split()[1:]))
    assert tried > 0


def test_listings_of_every_length_come_out_whole(tmp_path, driver):
    # A listing is read into whatever room the thread's memory has left,
    # and moved out when it outgrows it: directories from one entry to a
    # few thousand, with long names, each after small ones that leave that
    # room at every size.
    rng = random.Random(5)
    tree: dict = {}
    for i, n in enumerate((1, 30, 60, 130, 250, 400, 700, 1500, 3000)):
        for k in range(rng.randrange(1, 12)):
            tree[f"s{i}-{k}"] = {f"f{j}": "x" * j for j in range(rng.randrange(1, 9))}
        tree[f"d{i}"] = {f"{'n' * rng.randrange(20, 90)}{j}": "y" * (j % 7) for j in range(n)}
    root = tmp_path / "root"
    make_tree(root, tree)
    want = reference_scan(root)
    for workers in (0, 2, 15, 64):
        scans, _ = run(driver, f"workers:{workers}", *[f"scan:{root}"] * 2)
        assert [(s.code, s.records) for s in scans] == [want] * 2, workers


@pytest.mark.parametrize("types", [True, False], ids=["types", "no-types"])
def test_listings_without_dot_entries_are_taken_whole(tmp_path, driver, types):
    # A FUSE server need not list "." and "..": a directory of nothing but
    # files then has as many entries as records, wide ones too.
    root = tmp_path / "root"
    make_tree(root, {f"d{n}": {f"f{j}": "z" * (j % 5) for j in range(n)}
                     for n in (1, 2, 3, 9, 600, 1200)})
    want = reference_scan(root)
    env = {"LIBTARNEX_NO_DOTS": "1", **({} if types else NO_TYPES)}
    for workers in (0, 2, 15):
        scans, _ = run(driver, f"workers:{workers}", f"scan:{root}", env=env)
        assert (scans[0].code, scans[0].records) == want, workers


# A directory of the small random trees below holds well under 4 KiB.
DIR_BYTES = 4096


@pytest.mark.parametrize("window", ["1:0", "3:0", "0:1", "0:4096"],
                         ids=["one-dir", "three-dirs", "one-byte", "a-page"])
def test_a_full_window_holds_the_workers_back_and_changes_nothing(tmp_path, driver, window):
    # Workers stop at a full window (directories listed ahead, or bytes
    # beyond eight directories); the job the walk waits for still runs, one
    # more, so a window of one directory is a walk one directory at a time,
    # never a wait forever. A whole walk leaves nothing listed ahead.
    root = tmp_path / "root"
    make_tree(root, random_tree(34, files=400, dirs=100))
    failing = tmp_path / "failing"
    make_tree(failing, random_tree(35, files=400, dirs=100, links=0))
    want = reference_scan(root)
    want_failing = reference_scan(failing, failing=lambda name: name.startswith(b"f1"))
    dirs, size = map(int, window.split(":"))
    for workers in (2, 8):
        ops = [f"workers:{workers}", f"window:{window}"]
        scans, other = run(driver, *ops, f"scan:{root}", "window", env=SLOW)
        failed, _ = run(driver, *ops, f"scan:{failing}", env={**SLOW, "LIBTARNEX_FAIL_PREFIX": "f1"})
        assert [(s.code, s.records) for s in scans + failed] == [want, want_failing], workers
        peak_dirs, peak_bytes, end_dirs, end_bytes = map(int, other[0].split()[1:])
        if dirs:
            assert 1 <= peak_dirs <= dirs + 1, workers
        else:
            # Beyond the bound: the eight directories below which it does not
            # hold, and the jobs started while there was room.
            assert 0 < peak_bytes <= size + (8 + workers) * DIR_BYTES, workers
        assert (end_dirs, end_bytes) == (0, 0), workers


@pytest.mark.skipif(not multicore(), reason="one core: the calling thread walks alone")
@pytest.mark.parametrize("env", [{}, NO_TYPES, SLOW], ids=["types", "no-types", "slow"])
def test_the_calling_thread_makes_none_of_the_walks_system_calls(tmp_path, driver, env):
    make_tree(tmp_path / "root", random_tree(33, files=2000, dirs=200))
    _, other = run(driver, f"caller:{tmp_path / 'root'}", env=env)
    code, opens, listings, statuses = map(int, other[0].split()[1:])
    assert code == 0
    assert (opens, listings, statuses) == (0, 0, 0)
    # On one core it makes them all.
    _, other = run(driver, f"caller:{tmp_path / 'root'}", prefix=ONE_CPU)
    code, opens, listings, statuses = map(int, other[0].split()[1:])
    assert code == 0 and opens > 100 and listings > 100 and statuses > 1000


# --- memory ---------------------------------------------------------------------------


@pytest.fixture(scope="session")
def plain_driver(tmp_path_factory) -> Path:
    """The driver without sanitizers, whose allocators would stand in for
    glibc's: its per-thread arenas are what the memory test is about."""
    exe = build_driver(tmp_path_factory.mktemp("plain"), "-O2")
    assert exe.name == "driver", f"driver did not build:\n{exe}"
    return exe


def many_files(root: Path, files: int, per_dir: int, name_bytes: int) -> Path:
    """`files` empty files, `per_dir` to a directory, two levels deep, their
    names of every length up to `name_bytes`."""
    for i in range(files):
        d = root / f"{i // (per_dir * 40):03d}" / f"{i // per_dir:05d}"
        if i % per_dir == 0:
            d.mkdir(parents=True)
        (d / (f"{i:06d}" + "n" * (i % name_bytes))).touch()
    return root


def copy_free_tree(tmp_path: Path) -> Path:
    """A large tree already on the machine, or one made of a few wide directories."""
    share = Path("/usr/share")
    if share.is_dir() and sum(len(files) for _, _, files in os.walk(share)) >= 20_000:
        return share
    return many_files(tmp_path / "wide", 20_000, 2_000, 60)


@pytest.mark.skipif(not multicore(), reason="one core: no workers, no arenas of theirs")
@pytest.mark.parametrize("batched", [True, False], ids=["batched", "one-range-at-a-time"])
@pytest.mark.parametrize("workers", [32, 64])
def test_memory_stays_flat_over_repeated_scans_with_many_workers(tmp_path, plain_driver, workers,
                                                                  batched):
    # What each worker allocates for its directories (listings, items,
    # directories, links' names) is the scan's own memory, given back whole
    # at its end; from malloc, each worker's arena would keep it, free, and
    # a process scanning again and again would grow by tens of megabytes.
    # Where the kernel refuses to take pages back in batches, they go back
    # one range at a time, as far.
    files = 30_000
    trees = [copy_free_tree(tmp_path), many_files(tmp_path / "many", files, 20, 30)]
    ops = [f"workers:{workers}", "quiet"]
    for i in range(60):
        ops.append(f"scan:{trees[i % 2]}")
        if i + 1 in (10, 60):
            ops.append("rss")
    env = {} if batched else {"LIBTARNEX_NO_PROCESS_MADVISE": "1"}
    scans, other = run(plain_driver, *ops, env=env)
    assert all(s.code == 0 for s in scans) and {s.threads for s in scans} <= {workers, workers + 1}  # and the walk's own
    after10, after60 = (int(line.split()[1]) for line in other)
    # 16 MB over 300,000 files, scaled to this tree's (and never below 2 MB).
    bound = max(16e6 * files / 300_000, 2e6)
    assert after60 - after10 <= bound, (after10, after60)


@pytest.mark.skipif(not multicore(), reason="one core: no workers")
def test_a_scans_peak_memory_grows_little_with_its_workers(tmp_path, plain_driver):
    # With the window held to a few directories, what 64 workers add to the
    # peak is their threads' own: a stack or a heap of the C library's kept
    # for each (some 15 KiB) would show here as a megabyte.
    root = many_files(tmp_path / "many", 30_000, 20, 30)
    peaks = {}
    for workers in (0, 64):
        _, other = run(plain_driver, f"workers:{workers}", "window:64:0", f"peak:{root}")
        peaks[workers] = int(other[0].split()[1])
    assert peaks[64] - peaks[0] <= 64 * 6 * 1024, peaks
