"""libtarnex against what a Python user would use instead.

Every figure is the median over interleaved repetitions (A, B, C, A, B, C, ...)
of libtarnex's time divided by a peer's time in the same repetition, so slow
phases of a shared machine hit both sides alike. How each contender runs and
is timed is in contenders.py; the generated inputs in inputs.py; the scans of
mounted file systems (sshfs over loopback, ext4 images without entry types)
in mounted.py; the written report in report.py.

Cold scans empty the page cache before every run, which takes root; where
that is not possible they are left out and the report says why, as for the
mounted cases (sshd and sshfs, FUSE, loop devices). fd is measured when it
is installed, scandir-rs when it can be imported. Scaling with cores is
measured with every contender pinned by taskset (scaling.py), and the scan's
schedule traced and replayed on more cores than the machine has (trace.py).

    python bench/bench.py                 # full size; writes bench/results/
    python bench/bench.py --large         # ... plus a tree of 1,000,000 files
    python bench/bench.py --cases sshfs,ext4 --out DIR    # some cases only
    python bench/bench.py --tiny --no-chart --out DIR   # smoke run
"""

from __future__ import annotations

import argparse
import contextlib
import os
import random
import signal
import subprocess
import sys
import time
from operator import itemgetter
from pathlib import Path
from typing import Callable

import libtarnex

from cores import bench_cores
from contenders import (MEMORY_CHILD, SCAN_CHILD, Scans, add_scan_ratios, bench_scan, fd_command, interleave,
                        scandir_rs_version, timed, timed_child, timed_command, version)
from hostile import bench_hostile
from inputs import make_source_tree, make_text_file
import diskbusy
import interrupt
import mounted
import threads
from mounted import mounts
from report import FORCED_WORKERS, Results, _plural, machine, write_report
import scaling

HERE = Path(__file__).resolve().parent

CASES = ("scan", "scaling", "trace", "cold", "sshfs", "ext4", "growth", "lines", "catalog",
         "hostile", "memory", "interrupt", "threads")

DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_caches() -> None:
    os.sync()
    with open(DROP_CACHES, "w") as f:
        f.write("3")


def cold_refusal() -> str | None:
    """Why cold scans cannot run here, or None when they can (the page cache
    has then just been dropped once, as a trial)."""
    if os.geteuid() != 0:
        return "not running as root"
    if not os.access(DROP_CACHES, os.W_OK):
        return f"{DROP_CACHES} is not writable"
    try:
        drop_caches()
    except OSError as e:
        return f"writing {DROP_CACHES} failed: {e.strerror}"
    return None


# --- cases ---------------------------------------------------------------------------


def bench_cold_scan(results: Results, scans: Scans, label: str, root: str, reps: int) -> None:
    """Every run starts with an empty page cache. Each program is loaded
    again first, untimed (a command by its --version, a Python peer by
    importing its module in a child of its own), so that what the disk is
    asked for during the run is the tree alone. (The Python peers' clocks
    start after their imports anyway.) The Python walk is left out: it takes
    longest, and every cold run slows whatever else shares the machine."""
    warm = scans.contenders(root, python=False)
    commands = scans.commands(root)
    modules = {"libtarnex": "libtarnex", "scandir-rs": "scandir_rs"}

    device = diskbusy.stat_path(root)
    disk: dict[str, list[tuple[float, list[int], list[int]]]] = {name: [] for name in warm}

    def cold(name: str) -> Callable[[], float]:
        def run() -> float:
            drop_caches()
            load = ([commands[name][0], "--version"] if name in commands
                    else [sys.executable, "-c", f"import {modules[name]}"])
            subprocess.run(load, stdout=subprocess.DEVNULL, check=True)
            before = diskbusy.read(device)
            seconds = warm[name]()
            disk[name].append((seconds, before, diskbusy.read(device)))
            return seconds
        return run

    add_scan_ratios(results, interleave(reps, {name: cold(name) for name in warm}, warm_up=False),
                    f", cold ({label})")
    if device:
        results.section(diskbusy.table(label, device, disk))
    else:
        results.note(f"cold scans' disk figures skipped: {root} is on no block device")


def count_label(files: int) -> str:
    for scale, suffix in ((1_000_000, "M"), (1_000, "k")):
        if files >= scale:
            return f"{files / scale:g}{suffix}"
    return str(files)


def bench_growth(results: Results, scans: Scans, small: str, small_files: int, large: str,
                 large_files: int, reps: int) -> None:
    """Cost per file on the large tree against the same on the small one,
    for libtarnex and for find, from the same repetitions; and the large
    scan against find."""
    counts = {root: timed_child(SCAN_CHILD, root)[1] for root in (small, large)}
    runs = {}
    for root, size in ((large, "large"), (small, "small")):
        find, n = scans.commands(root)["find"], counts[root]
        runs[f"libtarnex {size}"] = lambda root=root, n=n: timed_child(SCAN_CHILD, root)[0] / n
        runs[f"find {size}"] = lambda argv=find, n=n: timed_command(argv) / n
    times = interleave(reps, runs)
    sizes = f"{count_label(large_files)} files / {count_label(small_files)} files"
    results.add(f"cost per file, {sizes}", times["libtarnex large"], times["libtarnex small"])
    results.add(f"cost per file, {sizes} (find)", times["find large"], times["find small"])
    results.add(f"scan / find, per file ({count_label(large_files)} files)",
                times["libtarnex large"], times["find large"])


def bench_line_count(results: Results, path: Path, reps: int) -> None:
    def python_idiom() -> int:
        lines = 0
        with open(path, "rb", buffering=0) as f:
            while chunk := f.read(1 << 20):
                lines += chunk.count(b"\n")
        return lines

    assert libtarnex.line_count(str(path)) == python_idiom()
    times = interleave(
        reps,
        {
            "libtarnex": lambda: timed(lambda: libtarnex.line_count(str(path))),
            "wc": lambda: timed_command(["wc", "-l", str(path)]),
            "python": lambda: timed(python_idiom),
        },
    )
    results.add("line_count / wc -l", times["libtarnex"], times["wc"])
    results.add("line_count / Python 1 MiB reads", times["libtarnex"], times["python"])


def bench_catalog(results: Results, root: str, reps: int) -> None:
    """Sorts, list building and lookups on one catalog, against the same
    records held the way a Python program would hold them."""
    assert libtarnex.populate_data(root) == 0
    count = libtarnex.get_file_count()
    records = [(libtarnex.get_file_name(i), libtarnex.get_file_size(i)) for i in range(count)]
    index = dict(records)

    def sort_ours(sort) -> float:
        libtarnex.populate_data(root)  # back to walk order, untimed
        return timed(sort)

    for figure, sort, key in (
        ("sort_file_on_name / sorted()", libtarnex.sort_file_on_name, itemgetter(0)),
        ("sort_file_on_byte / sorted()", libtarnex.sort_file_on_byte, itemgetter(1)),
    ):
        times = interleave(
            reps,
            {
                "libtarnex": lambda sort=sort: sort_ours(sort),
                "python": lambda key=key: timed(lambda: sorted(records, key=key)),
            },
        )
        results.add(figure, times["libtarnex"], times["python"])

    times = interleave(
        reps,
        {
            "libtarnex": lambda: timed(libtarnex.get_files),
            "python": lambda: timed(lambda: [libtarnex.get_file_name(i) for i in range(count)]),
        },
    )
    results.add("get_files / list of get_file_name", times["libtarnex"], times["python"])

    # The dict's own keys carry their hash, computed once; a name that comes
    # from a file, a user or a network is a new str whose hash is not known
    # yet. Fresh names are made anew (untimed) for every run, by decoding.
    keys = [name for name, _ in records]
    random.Random(3).shuffle(keys)
    encoded = [name.encode() for name in keys]
    search = libtarnex.search_file

    def lookup(name: str) -> int:
        return index.get(name, -3)

    def fresh() -> list[str]:
        return [b.decode() for b in encoded]

    sample = fresh()[:1000]
    assert [search(n) for n in sample] == [lookup(n) for n in sample]

    def per_call(fn, names: list[str]) -> float:
        start = time.perf_counter()
        for name in names:
            fn(name)
        return (time.perf_counter() - start) / len(names)

    for case, names in (("own keys", lambda: keys), ("fresh str", fresh)):
        times = interleave(
            reps,
            {
                "libtarnex": lambda names=names: per_call(search, names()),
                "python": lambda names=names: per_call(lookup, names()),
            },
        )
        results.add(f"search_file / dict lookup in a function, {case} (per call)",
                    times["libtarnex"], times["python"])


def bench_memory(results: Results, label: str, root: str, reps: int,
                 driver: Path | str | None = None) -> None:
    """Peak memory per file over a scan, against the Python list and dict;
    with `driver` (the catalog's driver, or why there is none), also at a
    forced number of workers, which only the driver can force."""
    def measure(which: str) -> float:
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, root, which],
            capture_output=True, text=True, check=True,
        ).stdout.split()
        return float(out[0])

    def forced(workers: int) -> float:
        out = subprocess.run([str(driver), f"workers:{workers}", f"peak:{root}"],
                             capture_output=True, text=True, check=True).stdout.split()
        return float(out[1]) / float(out[2])

    runs = {"libtarnex": lambda: measure("libtarnex"), "python": lambda: measure("python")}
    if isinstance(driver, Path):
        runs.update({f"{n} workers": lambda n=n: forced(n) for n in FORCED_WORKERS})
    times = interleave(reps, runs)
    results.add(f"memory per file / Python list + dict ({label})", times["libtarnex"],
                times["python"], unit="bytes")
    if isinstance(driver, str):
        results.note(f"memory at forced numbers of workers skipped: {driver}")
    elif driver:
        for n in FORCED_WORKERS:
            results.add(f"memory per file, {n} workers (catalog driver) / Python list + dict "
                        f"({label})", times[f"{n} workers"], times["python"], unit="bytes")


def bench_interrupt(results: Results, args: argparse.Namespace, tree: str, files: int,
                    large_files: int) -> None:
    """SIGINT during a scan of the slowed sshfs mount, of the largest local
    tree at hand, and during a line count of a file on the slowed mount."""
    tries = 3 if args.tiny else 20
    goal = 0.1
    large = str(make_source_tree(args.work / f"tree-{large_files}", large_files)) if large_files else tree
    local = large_files or files
    results.latency(f"scan of a local synthetic tree of {count_label(local)} files, warm",
                    interrupt.latencies("scan", None, large, tries), goal)
    refusal = mounted.sshfs_refusal()
    if refusal:
        results.note(f"interrupting calls on sshfs skipped: {refusal}")
        return
    served_files = 200 if args.tiny else 4_000
    served = str(make_source_tree(args.work / f"tree-{served_files}", served_files))
    text_mib = 1 if args.tiny else 64
    text_dir = args.work / f"served-text-{text_mib}"
    text_dir.mkdir(exist_ok=True)
    make_text_file(text_dir / "text.txt", text_mib << 20)
    with mounts.Sshd() as server:

        @contextlib.contextmanager
        def on_mount(served: str, name: str = ""):
            with mounts.SshfsMount(server, served, delay=mounted.SLOW) as m:
                yield os.path.join(m.path, name)

        results.latency(f"scan of sshfs at a 1 ms round trip, {count_label(served_files)} files",
                        interrupt.latencies("scan", lambda: on_mount(served), "", tries), goal)
        results.latency(f"line_count of a {text_mib} MiB file on sshfs at a 1 ms round trip",
                        interrupt.latencies("line_count", lambda: on_mount(str(text_dir), "text.txt"),
                                            "", tries), goal)
    results.note("interrupting: each try in a fresh process (and on a fresh mount), SIGINT "
                 "sent at a random moment within the call's length")


def bench_threads(results: Results, args: argparse.Namespace, tree: str, text: Path,
                  reps: int) -> None:
    """Threads beside a scan and a line count, on the synthetic tree, the
    text file and, where it can be mounted, sshfs at a 1 ms round trip."""
    tries = 3 if args.tiny else 10
    refusal = mounted.sshfs_refusal()
    if refusal:
        results.note(f"a thread ticking beside a scan of sshfs skipped: {refusal}")
        threads.bench_threads(results, tree, text, reps, tries, None)
        return
    served_files = 200 if args.tiny else 16_000
    served = str(make_source_tree(args.work / f"tree-{served_files}", served_files))
    with mounts.Sshd() as server:

        @contextlib.contextmanager
        def on_mount():
            with mounts.SshfsMount(server, served, delay=mounted.SLOW) as m:
                yield str(m.path)

        threads.bench_threads(results, tree, text, reps, tries, on_mount, min(tries, 5))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="small inputs, one repetition")
    parser.add_argument("--reps", type=int, help="interleaved repetitions per figure")
    parser.add_argument("--files", type=int, help="files in the synthetic tree")
    parser.add_argument("--large", action="store_true",
                        help="also scan a synthetic tree ten times as large (1,000,000 files)")
    parser.add_argument("--large-files", type=int, help="files in the large tree")
    parser.add_argument("--work", type=Path, default=Path("/tmp/libtarnex-bench"),
                        help="where the generated inputs are kept between runs")
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument("--no-usr", action="store_true", help="skip the scans of /usr")
    parser.add_argument("--no-cold", action="store_true",
                        help="skip the cold scans (they empty the page cache)")
    parser.add_argument("--no-chart", action="store_true")
    parser.add_argument("--sshfs-files", type=int, help="files in the tree served over sshfs")
    parser.add_argument("--sshfs-reps", type=int,
                        help="repetitions on sshfs (default: at most 9, and 3 at a 1 ms round trip)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"comma-separated cases to run, of {','.join(CASES)} (default: all)")
    args = parser.parse_args()
    # Stopped with SIGTERM, unwind as from Ctrl-C: the servers and mounts
    # the mounted cases started are then stopped and removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    cases = set(args.cases.split(","))
    if cases - set(CASES):
        parser.error(f"unknown cases: {','.join(sorted(cases - set(CASES)))}")

    files = args.files or (2_000 if args.tiny else 100_000)
    large_files = 0
    if args.large:
        large_files = args.large_files or (10 * files if args.tiny else 1_000_000)
    reps = args.reps or (1 if args.tiny else 15)
    text_mib = 1 if args.tiny else 256
    args.work.mkdir(parents=True, exist_ok=True)
    tree = str(make_source_tree(args.work / f"tree-{files}", files))
    text = make_text_file(args.work / f"text-{text_mib}.txt", text_mib << 20)

    results = Results()
    fd = fd_command()
    scandir_rs = scandir_rs_version()
    scans = Scans(fd, scandir_rs is not None)
    peers = [version(["find", "--version"]) or "find"]
    peers.append(version([fd, "--version"]) if fd else "fd not installed")
    peers.append(f"scandir-rs {scandir_rs}" if scandir_rs else "scandir-rs not installed")
    if not fd:
        results.note("fd is not installed (fd-find): its figures are left out")
    if not scandir_rs:
        results.note("scandir-rs cannot be imported (make bench installs it): "
                     "its figures are left out")

    if "scan" in cases:
        bench_scan(results, scans, "synthetic", tree, reps)
        bench_cores(results, fd, "synthetic", tree, reps)
        if not args.no_usr:
            bench_scan(results, scans, "/usr", "/usr", reps)
            bench_cores(results, fd, "/usr", "/usr", reps)
    trees = {"synthetic tree": tree, **({} if args.no_usr else {"/usr": "/usr"})}
    if "scaling" in cases:
        scaling_reps = args.reps or (1 if args.tiny else 7)
        tables = {label: scaling.bench_scaling(scans, root, scaling_reps)
                  for label, root in trees.items()}
        section = "\n\n".join(scaling.scaling_table(label, data, scaling_reps)
                           for label, data in tables.items())
        section = (f"Scaling on {machine()} (each contender pinned with taskset to the first CPUs "
                f"of this process's own; warm):\n\n{section}")
        results.section(section)
        args.out.mkdir(parents=True, exist_ok=True)
        (args.out / "scaling.md").write_text(section + "\n")
        if not args.no_chart:
            scaling.chart(tables, args.out / "scaling.png")
    if "trace" in cases:
        section = scaling.bench_traces(results, trees, args.work)
        if section:
            results.section(section)
            args.out.mkdir(parents=True, exist_ok=True)
            (args.out / "trace.md").write_text(section + "\n")
    refusal: str | None = "not among the cases run"
    if "cold" in cases:
        refusal = ("--no-usr given" if args.no_usr else "--no-cold given" if args.no_cold
                   else cold_refusal())
        if refusal:
            results.note(f"cold scans skipped: {refusal}")
        else:
            bench_cold_scan(results, scans, "/usr", "/usr", reps)
    if "sshfs" in cases:
        refusal_sshfs = mounted.sshfs_refusal()
        if refusal_sshfs:
            results.note(f"sshfs scans skipped: {refusal_sshfs}")
        else:
            sshfs_files = args.sshfs_files or (200 if args.tiny else 16_000)
            served = str(make_source_tree(args.work / f"tree-{sshfs_files}", sshfs_files))
            # Over loopback a run moves by a tenth or more from one to the
            # next, the peers' as much as ours: more runs than at 1 ms.
            fast_reps = args.sshfs_reps or min(reps, 9)
            slow_reps = args.sshfs_reps or min(reps, 3)
            results.note(f"sshfs: synthetic tree of {sshfs_files:,} files served by an sshd on "
                         f"127.0.0.1, every run on a fresh mount; {_plural(fast_reps, 'repetition')}, "
                         f"{slow_reps} at a 1 ms round trip (a ProxyCommand holding each chunk "
                         f"0.5 ms each way)")
            mounted.bench_sshfs(results, scans, served, "sshfs over loopback", 0.0, fast_reps)
            mounted.bench_sshfs(results, scans, served, "sshfs, 1 ms round trip", mounted.SLOW,
                                slow_reps)
    if "ext4" in cases:
        refusal_ext4 = mounted.ext4_refusal()
        if refusal_ext4:
            results.note(f"ext4 image scans skipped: {refusal_ext4}")
        else:
            source, label = (tree, "synthetic") if args.no_usr else ("/usr/share", "/usr/share")
            copy = "the synthetic tree" if args.no_usr else label
            results.note(f"ext4: loop-mounted images holding a copy of {copy}, one made with "
                         "`mkfs.ext4 -O ^filetype` (listings give DT_UNKNOWN), one without; warm")
            mounted.bench_ext4(results, scans, source, label, reps)
    if large_files and "growth" in cases:
        large = str(make_source_tree(args.work / f"tree-{large_files}", large_files))
        bench_growth(results, scans, tree, files, large, large_files, reps)
    if "lines" in cases:
        bench_line_count(results, text, 3 * reps)  # cheap, and noisy: more samples
    if "catalog" in cases:
        bench_catalog(results, tree, reps)
    if "hostile" in cases:
        bench_hostile(results, timed_child, interleave, SCAN_CHILD, 2_000 if args.tiny else 200_000,
                      2_000 if args.tiny else 100_000, reps,
                      args.work / "hostile" if args.tiny else None)
    if "memory" in cases:
        bench_memory(results, "/usr" if not args.no_usr else "synthetic",
                     "/usr" if not args.no_usr else tree, reps,
                     scaling.build_driver(args.work / "driver"))
        if large_files:
            large = str(make_source_tree(args.work / f"tree-{large_files}", large_files))
            bench_memory(results, f"{count_label(large_files)} files", large, reps)
    if "interrupt" in cases:
        bench_interrupt(results, args, tree, files, large_files)
    if "threads" in cases:
        bench_threads(results, args, tree, text, reps)
    write_report(results, args.out, not args.no_chart,
                 {"reps": reps, "files": files, "large_files": large_files,
                  "text_mib": text_mib, "peers": peers,
                  "cold": "skipped: " + refusal if refusal else "page cache dropped before each run"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
