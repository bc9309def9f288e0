"""The benchmark's figures: medians of ratios, goals, and the written report
(results.md, results.json and the chart)."""

from __future__ import annotations

import json
import os
import platform
import statistics
from pathlib import Path

# What the pool is forced to in the memory case: the few workers of a small
# machine, the cores of this one, and what it grows to for slow storage.
FORCED_WORKERS = (2, 15, 32, 64)

GOALS = {
    "scan / find (synthetic)": 0.50,
    "scan / find (/usr)": 0.55,
    "scan / find, cold (/usr)": 0.35,
    "calling thread's CPU / scan's CPU (synthetic)": 0.25,
    "calling thread's CPU / scan's CPU (/usr)": 0.25,
    "scan / scandir-rs collecting names and sizes (synthetic)": 0.40,
    "scan / scandir-rs collecting names and sizes (/usr)": 0.40,
    "scan / Python walk (synthetic)": 0.30,
    "scan / Python walk (/usr)": 0.30,
    "scan / faster of fd and scandir-rs (sshfs over loopback)": 0.50,
    "scan / faster of fd and scandir-rs (sshfs, 1 ms round trip)": 0.30,
    "scan / find (ext4 without types, /usr/share)": 0.60,
    "scan / find (ext4 with types, /usr/share)": 0.55,
    "cost per file, 1M files / 100k files": 1.10,
    "line_count / wc -l": 1.10,
    "line_count / Python 1 MiB reads": 0.25,
    "sort_file_on_name / sorted()": 0.90,
    "search_file / dict lookup in a function, own keys (per call)": 1.2,
    "search_file / dict lookup in a function, fresh str (per call)": 0.8,
    "memory per file / Python list + dict (/usr)": 0.45,
    **{f"memory per file, {n} workers (catalog driver) / Python list + dict (/usr)": 0.45
       for n in FORCED_WORKERS},
    "memory per file / Python list + dict (1M files)": 0.50,
    "scan of names solved against an unkeyed hash / ordinary names (200,000)": 2.0,
    "sort_file_on_name, walk order against median of three / shuffled (100,000)": 2.0,
    "scan beside a thread busy in Python / alone (synthetic)": 1.3,
}

# The tables of times with no peer, by what they measure.
SIGNAL_TABLE = "time from SIGINT at a random moment to KeyboardInterrupt"
TICK_TABLE = "longest wait of a thread ticking every 1 ms, during"

# How each peer appears in a figure's name.
PEERS = {
    "find": "find",
    "fd": "fd with a stat per file",
    "scandir-rs": "scandir-rs collecting names and sizes",
    "python": "Python walk",
}


class Results:
    def __init__(self) -> None:
        self.rows: list[dict] = []
        self.notes: list[str] = []
        self.latencies: list[dict] = []
        self.sections: list[str] = []  # tables of their own, in markdown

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

    def latency(self, what: str, values: list[float], goal: float | None = None,
                table: str = SIGNAL_TABLE) -> None:
        """Times with no peer to divide by: their median and worst, in a
        table of their kind."""
        row = {"what": what, "median": statistics.median(values), "max": max(values),
               "tries": len(values), "goal": goal, "table": table}
        self.latencies.append(row)
        print(f"{what:64} median {row['median']:9.4g} s  max {row['max']:9.4g} s  "
              f"({row['tries']} tries)", flush=True)

    def section(self, markdown: str) -> None:
        self.sections.append(markdown.strip())
        print(markdown, flush=True)

    def note(self, text: str) -> None:
        self.notes.append(text)
        print(f"note: {text}", flush=True)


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
    ]
    if results.rows:
        lines += ["", "| figure: A / B | A | B | ratio | goal |", "|---|---:|---:|---:|---:|"]
    for r in results.rows:
        fmt = (lambda v: f"{v:.0f} B") if r["unit"] == "bytes" else _seconds
        goal = f"≤ {r['goal']:.2f}" if r["goal"] else ""
        lines.append(f"| {r['figure']} | {fmt(r['libtarnex'])} | {fmt(r['peer'])} | "
                     f"{r['ratio']:.3f} | {goal} |")
    for table in dict.fromkeys(r.get("table", SIGNAL_TABLE) for r in results.latencies):
        lines += ["", f"| {table} | median | worst | tries | goal |", "|---|---:|---:|---:|---:|"]
        for r in results.latencies:
            if r.get("table", SIGNAL_TABLE) != table:
                continue
            goal = f"≤ {_seconds(r['goal'])}" if r["goal"] else ""
            lines.append(f"| {r['what']} | {_seconds(r['median'])} | {_seconds(r['max'])} | "
                         f"{r['tries']} | {goal} |")
    for section in results.sections:
        lines += ["", section]
    if results.notes:
        lines.append("")
        lines.extend(f"- {note}" for note in results.notes)
    (out / "results.md").write_text("\n".join(lines) + "\n")
    (out / "results.json").write_text(json.dumps({"machine": machine(), **params,
                                                  "rows": results.rows,
                                                  "latencies": results.latencies,
                                                  "notes": results.notes,
                                                  "sections": results.sections}, indent=2) + "\n")
    if chart and results.rows:
        chart_of(results.rows, out / "ratios.png", "libtarnex against its peers")
    print(f"\nwrote {out / 'results.md'}")


def _plural(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _seconds(v: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if v >= scale:
            return f"{v / scale:.3g} {unit}"
    return f"{v:.3g} s"


def chart_of(rows: list[dict], path: Path, title: str, goals: bool = True) -> None:
    """A bar of each row's ratio, on a log scale; with `goals`, each goal
    as a black tick and a bar that misses it in another colour."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter

    fig, ax = plt.subplots(figsize=(10, 0.38 * len(rows) + 1.2))
    y = range(len(rows))
    colours = ["#2a9d8f" if not goals or r["goal"] is None or r["ratio"] <= r["goal"] else "#e76f51"
               for r in rows]
    ax.barh(list(y), [r["ratio"] for r in rows], color=colours)
    for i, r in enumerate(rows):
        if goals and r["goal"]:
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
    ax.set_xlabel("A / B (lower is better for libtarnex; black ticks are goals)" if goals
                  else "libtarnex's time (or memory) / the other's: below 1, libtarnex is faster")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
