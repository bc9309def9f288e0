"""libtarnex against what a Python user would use instead.

Every figure is the median over interleaved repetitions (A, B, C, A, B, C, ...)
of libtarnex's time divided by a peer's time in the same repetition, so slow
phases of a shared machine hit both sides alike. Scans run in a fresh process
each time, so every scan starts from an empty catalog as a user's first one
does; they are timed inside that process, around the call alone. find and
wc are timed around their whole run, process start included (about a
millisecond).

    python bench/bench.py                 # full size; writes bench/results/
    python bench/bench.py --tiny --no-chart --out DIR   # smoke run
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from operator import itemgetter
from pathlib import Path

import libtarnex

HERE = Path(__file__).resolve().parent

GOALS = {
    "scan / find (synthetic)": 1.10,
    "scan / find (/usr)": 1.10,
    "scan / Python walk (synthetic)": 0.65,
    "scan / Python walk (/usr)": 0.65,
    "line_count / wc -l": 1.10,
    "line_count / Python 1 MiB reads": 0.25,
    "memory per file / Python list + dict (/usr)": 1.0,
}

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


def interleave(reps: int, contenders: dict) -> dict[str, list[float]]:
    """Runs each contender once per repetition, in turn; one warm-up first.
    The order rotates between repetitions, so that no contender always
    follows the same one (a memory-hungry run leaves the kernel work to do
    for whoever comes next)."""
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
        print(f"{figure:48} {row['libtarnex']:12.6g} {row['peer']:12.6g} {unit:>6}  "
              f"ratio {ratio:6.3f}{goal}", flush=True)


def bench_scan(results: Results, label: str, root: str, reps: int) -> None:
    times = interleave(
        reps,
        {
            "libtarnex": lambda: timed_child(SCAN_CHILD, root)[0],
            "find": lambda: timed_command(["find", root, "-type", "f", "-printf", "%P\t%s\n"]),
            "python": lambda: timed_child(PY_WALK_CHILD, root)[0],
        },
    )
    results.add(f"scan / find ({label})", times["libtarnex"], times["find"])
    results.add(f"scan / Python walk ({label})", times["libtarnex"], times["python"])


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

    names = [name for name, _ in records]
    random.Random(3).shuffle(names)
    search = libtarnex.search_file

    def lookup(name: str) -> int:
        return index.get(name, -3)

    def per_call(fn) -> float:
        start = time.perf_counter()
        for name in names:
            fn(name)
        return (time.perf_counter() - start) / len(names)

    times = interleave(reps, {"libtarnex": lambda: per_call(search), "python": lambda: per_call(lookup)})
    results.add("search_file / dict lookup in a function (per call)", times["libtarnex"],
                times["python"])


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
    lines = [
        f"Measured on {machine()}; {params['reps']} interleaved repetitions "
        f"({3 * params['reps']} for line counts); "
        f"synthetic tree of {params['files']:,} files, text file of {params['text_mib']} MiB.",
        "",
        "| figure | libtarnex | peer | ratio | goal |",
        "|---|---:|---:|---:|---:|",
    ]
    for r in results.rows:
        fmt = (lambda v: f"{v:.0f} B") if r["unit"] == "bytes" else _seconds
        goal = f"≤ {r['goal']:.2f}" if r["goal"] else ""
        lines.append(f"| {r['figure']} | {fmt(r['libtarnex'])} | {fmt(r['peer'])} | "
                     f"{r['ratio']:.3f} | {goal} |")
    (out / "results.md").write_text("\n".join(lines) + "\n")
    (out / "results.json").write_text(json.dumps({"machine": machine(), **params,
                                                  "rows": results.rows}, indent=2) + "\n")
    if chart:
        _chart(results, out / "ratios.png")
    print(f"\nwrote {out / 'results.md'}")


def _seconds(v: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if v >= scale:
            return f"{v / scale:.3g} {unit}"
    return f"{v:.3g} s"


def _chart(results: Results, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = results.rows
    fig, ax = plt.subplots(figsize=(9, 0.45 * len(rows) + 1.2))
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
    ax.set_xlabel("libtarnex / peer (lower is better; black ticks are goals)")
    ax.set_title("libtarnex against its peers", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="small inputs, one repetition")
    parser.add_argument("--reps", type=int, help="interleaved repetitions per figure")
    parser.add_argument("--files", type=int, help="files in the synthetic tree")
    parser.add_argument("--work", type=Path, default=Path("/tmp/libtarnex-bench"),
                        help="where the generated inputs are kept between runs")
    parser.add_argument("--out", type=Path, default=HERE / "results")
    parser.add_argument("--no-usr", action="store_true", help="skip the scans of /usr")
    parser.add_argument("--no-chart", action="store_true")
    args = parser.parse_args()

    files = args.files or (2_000 if args.tiny else 120_000)
    reps = args.reps or (1 if args.tiny else 15)
    text_mib = 1 if args.tiny else 256
    args.work.mkdir(parents=True, exist_ok=True)
    tree = str(make_source_tree(args.work / f"tree-{files}", files))
    text = make_text_file(args.work / f"text-{text_mib}.txt", text_mib << 20)

    results = Results()
    bench_scan(results, "synthetic", tree, reps)
    if not args.no_usr:
        bench_scan(results, "/usr", "/usr", reps)
    bench_line_count(results, text, 3 * reps)  # cheap, and noisy: more samples
    bench_catalog(results, tree, reps)
    bench_memory(results, "/usr" if not args.no_usr else "synthetic",
                 "/usr" if not args.no_usr else tree, reps)
    write_report(results, args.out, not args.no_chart,
                 {"reps": reps, "files": files, "text_mib": text_mib})
    return 0


if __name__ == "__main__":
    sys.exit(main())
