"""libtarnex against what a Python user would use instead.

Every figure is the median over interleaved repetitions (A, B, C, A, B, C, ...)
of libtarnex's time divided by a peer's time in the same repetition, so slow
phases of a shared machine hit both sides alike. Scans run in a fresh process
each time, so every scan starts from an empty catalog as a user's first one
does; they are timed inside that process, around the call alone (for the
Python peers, around the walk and the building of their list and dict). find,
fd and wc are timed around their whole run, process start included (about a
millisecond).

Cold scans empty the page cache before every run, which takes root; where
that is not possible they are left out and the report says why. fd is
measured when it is installed, scandir-rs when it can be imported.

    python bench/bench.py                 # full size; writes bench/results/
    python bench/bench.py --large         # ... plus a tree of 1,000,000 files
    python bench/bench.py --tiny --no-chart --out DIR   # smoke run
"""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
from operator import itemgetter
from pathlib import Path
from typing import Callable

import libtarnex
from hostile import bench_hostile

HERE = Path(__file__).resolve().parent

GOALS = {
    "scan / find (synthetic)": 0.55,
    "scan / find (/usr)": 0.55,
    "scan / find, cold (/usr)": 0.60,
    "scan / scandir-rs collecting names and sizes (synthetic)": 0.40,
    "scan / scandir-rs collecting names and sizes (/usr)": 0.40,
    "scan / Python walk (synthetic)": 0.30,
    "scan / Python walk (/usr)": 0.30,
    "cost per file, 1M files / 100k files": 1.05,
    "line_count / wc -l": 1.10,
    "line_count / Python 1 MiB reads": 0.25,
    "sort_file_on_name / sorted()": 0.90,
    "search_file / dict lookup in a function, own keys (per call)": 1.2,
    "search_file / dict lookup in a function, fresh str (per call)": 0.8,
    "memory per file / Python list + dict (/usr)": 0.50,
    "memory per file / Python list + dict (1M files)": 0.50,
    "scan of names solved against an unkeyed hash / ordinary names (200,000)": 2.0,
    "sort_file_on_name, walk order against median of three / shuffled (100,000)": 2.0,
}

# How each peer appears in a figure's name.
PEERS = {
    "find": "find",
    "fd": "fd with a stat per file",
    "scandir-rs": "scandir-rs collecting names and sizes",
    "python": "Python walk",
}

DROP_CACHES = "/proc/sys/vm/drop_caches"

SCAN_CHILD = """
import sys, time, libtarnex
root = sys.argv[1]
start = time.perf_counter()
code = libtarnex.populate_data(root)
elapsed = time.perf_counter() - start
print(elapsed, code, libtarnex.get_file_count())
"""

PY_WALK = """
def walk(top):
    records, index = [], {}
    def visit(directory, rel):
        try:
            it = os.scandir(directory)
        except PermissionError:
            return
        with it:
            for entry in it:
                if entry.is_dir(follow_symlinks=False):
                    visit(entry.path, rel + entry.name + "/")
                elif entry.is_file():
                    name, size = rel + entry.name, entry.stat().st_size
                    records.append((name, size))
                    index[name] = size
    visit(top, "")
    return records, index
"""

PY_WALK_CHILD = (
    "import os, sys, time\n"
    + PY_WALK
    + """
start = time.perf_counter()
records, index = walk(sys.argv[1])
elapsed = time.perf_counter() - start
print(elapsed, 0, len(records))
"""
)

# scandir-rs as its documentation shows it: iterate over a Scandir, whose
# entries carry the path relative to the root and the lstat size, keeping the
# regular files.
SCANDIR_RS_CHILD = """
import sys, time
from scandir_rs import Scandir
root = sys.argv[1]
start = time.perf_counter()
records, index = [], {}
for entry in Scandir(root):
    if entry.is_file:
        name, size = entry.path, entry.st_size
        records.append((name, size))
        index[name] = size
elapsed = time.perf_counter() - start
print(elapsed, 0, len(records))
"""

# Growth of the peak RSS over the scan: the kernel's high-water mark is reset
# to the current RSS first, so memory freed earlier in the process (imports)
# cannot hide part of the growth.
MEMORY_CHILD = (
    "import os, sys\n"
    + PY_WALK
    + """
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
root, which = sys.argv[1], sys.argv[2]
if which == "libtarnex":
    import libtarnex
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
if which == "libtarnex":
    libtarnex.populate_data(root)
    count = libtarnex.get_file_count()
else:
    records, index = walk(root)
    count = len(records)
print((status("VmHWM") - before) / count, count)
"""
)


# --- inputs ------------------------------------------------------------------------


def make_source_tree(root: Path, files: int, seed: int = 1) -> Path:
    """A tree shaped like a source checkout: nested packages of source files
    with lognormal sizes (sparse, so it costs no disk), plus a .git-like store
    of many small objects. Built once and reused."""
    done = root / ".complete"
    if done.exists():
        return root
    rng = random.Random(seed)
    exts = [".c", ".h", ".py", ".cpp", ".md", ".txt", ".json", ".rs", ".go", ".js"]
    words = ["core", "util", "io", "net", "parse", "test", "api", "model", "view", "db",
             "auth", "cache", "config", "log", "http", "json", "sched", "mem", "fs", "cli"]
    made = 0

    def new_file(path: Path) -> None:
        nonlocal made
        with open(path, "wb") as f:
            f.truncate(min(int(rng.lognormvariate(8, 1.5)), 50_000_000))
        made += 1

    objects = root / ".git" / "objects"
    for i in range(files // 5):
        d = objects / f"{i % 256:02x}"
        d.mkdir(parents=True, exist_ok=True)
        new_file(d / f"{rng.getrandbits(152):038x}")

    def package(path: Path, depth: int) -> None:
        path.mkdir(parents=True, exist_ok=True)
        for _ in range(rng.randint(8, 30)):
            if made >= files:
                return
            new_file(path / f"{rng.choice(words)}_{rng.choice(words)}{rng.choice(exts)}")
        if depth < 6:
            for _ in range(rng.randint(2, 5)):
                if made >= files:
                    return
                package(path / f"{rng.choice(words)}{rng.randint(0, 99)}", depth + 1)

    top = 0
    while made < files:
        package(root / f"{rng.choice(['src', 'lib', 'tests', 'docs', 'tools'])}{top}", 1)
        top += 1
    done.touch()
    return root


def make_text_file(path: Path, size: int, seed: int = 2) -> Path:
    """Text of at least `size` bytes with lines of typical lengths (0 to ~120)."""
    if path.exists() and path.stat().st_size >= size:
        return path
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 10)))
             for _ in range(3000)]
    lines = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 16))) for _ in range(50_000)]
    block = ("\n".join(lines) + "\n").encode()
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)
    return path


# --- peers ---------------------------------------------------------------------------


def fd_command() -> str | None:
    """fd is packaged as fdfind on Debian; another program may be called fd."""
    for name in ("fdfind", "fd"):
        path = shutil.which(name)
        if path and _version([path, "--version"]).startswith(("fd ", "fdfind ")):
            return path
    return None


def scandir_rs_version() -> str | None:
    if importlib.util.find_spec("scandir_rs") is None:
        return None
    return importlib.metadata.version("scandir-rs")


def _version(argv: list[str]) -> str:
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout
    except OSError:
        return ""
    return out.splitlines()[0].strip() if out else ""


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


# --- measuring -----------------------------------------------------------------------


def timed_child(code: str, *args: str) -> tuple[float, int]:
    out = subprocess.run(
        [sys.executable, "-c", code, *args], capture_output=True, text=True, check=True
    ).stdout.split()
    return float(out[0]), int(out[2])


def timed_command(argv: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def interleave(reps: int, contenders: dict, warm_up: bool = True) -> dict[str, list[float]]:
    """Runs each contender once per repetition, in turn; one warm-up first.
    The order rotates between repetitions, so that no contender always
    follows the same one (a memory-hungry run leaves the kernel work to do
    for whoever comes next)."""
    if warm_up:
        for fn in contenders.values():
            fn()
    names = list(contenders)
    times: dict[str, list[float]] = {name: [] for name in names}
    for rep in range(reps):
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            times[name].append(contenders[name]())
    return times


class Results:
    def __init__(self) -> None:
        self.rows: list[dict] = []
        self.notes: list[str] = []

    def add(self, figure: str, ours: list[float], peer: list[float], unit: str = "s") -> None:
        ratio = statistics.median(a / b for a, b in zip(ours, peer))
        row = {
            "figure": figure,
            "libtarnex": statistics.median(ours),
            "peer": statistics.median(peer),
            "unit": unit,
            "ratio": ratio,
            "goal": GOALS.get(figure),
        }
        self.rows.append(row)
        goal = f"  (goal <= {row['goal']:.2f})" if row["goal"] else ""
        print(f"{figure:64} {row['libtarnex']:12.6g} {row['peer']:12.6g} {unit:>6}  "
              f"ratio {ratio:6.3f}{goal}", flush=True)

    def note(self, text: str) -> None:
        self.notes.append(text)
        print(f"note: {text}", flush=True)


class Scans:
    """How to run one scan of a tree by libtarnex and by each peer present."""

    def __init__(self, fd: str | None, scandir_rs: bool) -> None:
        self.fd = fd
        self.scandir_rs = scandir_rs

    def commands(self, root: str) -> dict[str, list[str]]:
        argv = {"find": ["find", root, "-type", "f", "-printf", "%P\t%s\n"]}
        if self.fd:
            # A size filter makes fd stat every file, as the others do.
            argv["fd"] = [self.fd, "-t", "f", "-u", "-S", "-100t", "", root]
        return argv

    def contenders(self, root: str, python: bool = True) -> dict[str, Callable[[], float]]:
        runs: dict[str, Callable[[], float]] = {
            "libtarnex": lambda: timed_child(SCAN_CHILD, root)[0],
        }
        for name, argv in self.commands(root).items():
            runs[name] = lambda argv=argv: timed_command(argv)
        if self.scandir_rs:
            runs["scandir-rs"] = lambda: timed_child(SCANDIR_RS_CHILD, root)[0]
        if python:
            runs["python"] = lambda: timed_child(PY_WALK_CHILD, root)[0]
        return runs


def bench_scan(results: Results, scans: Scans, label: str, root: str, reps: int) -> None:
    times = interleave(reps, scans.contenders(root))
    for peer in times:
        if peer != "libtarnex":
            results.add(f"scan / {PEERS[peer]} ({label})", times["libtarnex"], times[peer])


def bench_cold_scan(results: Results, scans: Scans, label: str, root: str, reps: int) -> None:
    """Every run starts with an empty page cache. The programs timed with
    their process start are loaded again first, untimed, so that what is
    read from disk is the tree alone (the Python peers load before their
    clock starts anyway). The Python walk is left out: it takes longest,
    and every cold run slows whatever else shares the machine."""
    warm = scans.contenders(root, python=False)
    commands = scans.commands(root)

    def cold(name: str) -> Callable[[], float]:
        def run() -> float:
            drop_caches()
            if name in commands:
                subprocess.run([commands[name][0], "--version"], stdout=subprocess.DEVNULL,
                               check=True)
            return warm[name]()
        return run

    times = interleave(reps, {name: cold(name) for name in warm}, warm_up=False)
    for peer in times:
        if peer != "libtarnex":
            results.add(f"scan / {PEERS[peer]}, cold ({label})", times["libtarnex"], times[peer])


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


def bench_memory(results: Results, label: str, root: str, reps: int) -> None:
    def measure(which: str) -> float:
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, root, which],
            capture_output=True, text=True, check=True,
        ).stdout.split()
        return float(out[0])

    times = interleave(reps, {"libtarnex": lambda: measure("libtarnex"),
                              "python": lambda: measure("python")})
    results.add(f"memory per file / Python list + dict ({label})", times["libtarnex"],
                times["python"], unit="bytes")


# --- report ---------------------------------------------------------------------------


def machine() -> str:
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}, Python {platform.python_version()}"


def write_report(results: Results, out: Path, chart: bool, params: dict) -> None:
    out.mkdir(parents=True, exist_ok=True)
    trees = f"synthetic tree of {params['files']:,} files"
    if params.get("large_files"):
        trees += f" and one of {params['large_files']:,}"
    lines = [
        f"Measured on {machine()}; {_plural(params['reps'], 'interleaved repetition')} "
        f"({3 * params['reps']} for line counts); {trees}; "
        f"text file of {params['text_mib']} MiB; peers: {', '.join(params['peers'])}.",
        "",
        "| figure: A / B | A | B | ratio | goal |",
        "|---|---:|---:|---:|---:|",
    ]
    for r in results.rows:
        fmt = (lambda v: f"{v:.0f} B") if r["unit"] == "bytes" else _seconds
        goal = f"≤ {r['goal']:.2f}" if r["goal"] else ""
        lines.append(f"| {r['figure']} | {fmt(r['libtarnex'])} | {fmt(r['peer'])} | "
                     f"{r['ratio']:.3f} | {goal} |")
    if results.notes:
        lines.append("")
        lines.extend(f"- {note}" for note in results.notes)
    (out / "results.md").write_text("\n".join(lines) + "\n")
    (out / "results.json").write_text(json.dumps({"machine": machine(), **params,
                                                  "rows": results.rows,
                                                  "notes": results.notes}, indent=2) + "\n")
    if chart:
        _chart(results, out / "ratios.png")
    print(f"\nwrote {out / 'results.md'}")


def _plural(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _seconds(v: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if v >= scale:
            return f"{v / scale:.3g} {unit}"
    return f"{v:.3g} s"


def _chart(results: Results, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter

    rows = results.rows
    fig, ax = plt.subplots(figsize=(10, 0.38 * len(rows) + 1.2))
    y = range(len(rows))
    colours = ["#2a9d8f" if r["goal"] is None or r["ratio"] <= r["goal"] else "#e76f51" for r in rows]
    ax.barh(list(y), [r["ratio"] for r in rows], color=colours)
    for i, r in enumerate(rows):
        if r["goal"]:
            ax.plot([r["goal"], r["goal"]], [i - 0.4, i + 0.4], color="black", linewidth=2)
        ax.text(r["ratio"], i, f" {r['ratio']:.2f}", va="center", fontsize=8)
    ax.axvline(1.0, color="grey", linestyle=":", linewidth=1)
    ax.set_yticks(list(y), [r["figure"] for r in rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlim(right=max(max(r["ratio"] for r in rows), 1.2) * 1.35)
    # Plain numbers on the log axis; matplotlib's own minor labels collide.
    ax.xaxis.set_major_locator(FixedLocator([0.05, 0.1, 0.2, 0.3, 0.5, 1, 2, 3, 5, 10]))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xlabel("A / B (lower is better for libtarnex; black ticks are goals)")
    ax.set_title("libtarnex against its peers", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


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
    args = parser.parse_args()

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
    peers = [_version(["find", "--version"]) or "find"]
    peers.append(_version([fd, "--version"]) if fd else "fd not installed")
    peers.append(f"scandir-rs {scandir_rs}" if scandir_rs else "scandir-rs not installed")
    if not fd:
        results.note("fd is not installed (fd-find): its figures are left out")
    if not scandir_rs:
        results.note("scandir-rs cannot be imported (make bench installs it): "
                     "its figures are left out")

    bench_scan(results, scans, "synthetic", tree, reps)
    if not args.no_usr:
        bench_scan(results, scans, "/usr", "/usr", reps)
    refusal = ("--no-usr given" if args.no_usr else "--no-cold given" if args.no_cold
               else cold_refusal())
    if refusal:
        results.note(f"cold scans skipped: {refusal}")
    else:
        bench_cold_scan(results, scans, "/usr", "/usr", reps)
    if large_files:
        large = str(make_source_tree(args.work / f"tree-{large_files}", large_files))
        bench_growth(results, scans, tree, files, large, large_files, reps)
    bench_line_count(results, text, 3 * reps)  # cheap, and noisy: more samples
    bench_catalog(results, tree, reps)
    bench_hostile(results, timed_child, interleave, SCAN_CHILD, 2_000 if args.tiny else 200_000,
                  2_000 if args.tiny else 100_000, reps, args.work / "hostile" if args.tiny else None)
    bench_memory(results, "/usr" if not args.no_usr else "synthetic",
                 "/usr" if not args.no_usr else tree, reps)
    if large_files:
        bench_memory(results, f"{count_label(large_files)} files", large, reps)
    write_report(results, args.out, not args.no_chart,
                 {"reps": reps, "files": files, "large_files": large_files,
                  "text_mib": text_mib, "peers": peers,
                  "cold": "skipped: " + refusal if refusal else "page cache dropped before each run"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
