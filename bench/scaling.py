"""Scaling with cores, measured: the scan and its peers pinned with taskset to
the first 1, 2, 4 and 8 of the CPUs this process may run on and to all of
them (those counts the machine has), warm, in interleaved repetitions; and
the traces of the scan's schedule, with their work, span and replayed
makespans (trace.py), taken with the catalog driver pinned the same way."""

from __future__ import annotations

import functools
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable

from contenders import SCANDIR_RS_CHILD, SCAN_CHILD, Scans, interleave, timed_child, timed_command
from report import Results, machine
import trace as schedule

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"


def cpus() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def core_counts() -> list[int]:
    n = len(cpus())
    return sorted({c for c in (1, 2, 4, 8) if c < n} | {n})


def pinned(n: int) -> tuple[str, ...]:
    return ("taskset", "-c", ",".join(map(str, cpus()[:n])))


def contenders(scans: Scans, root: str, n: int) -> dict[str, Callable[[], float]]:
    prefix = pinned(n)
    runs: dict[str, Callable[[], float]] = {
        "libtarnex": lambda: timed_child(SCAN_CHILD, root, prefix=prefix)[0]}
    for name, argv in scans.commands(root).items():
        runs[name] = lambda argv=argv: timed_command([*prefix, *argv])
    if scans.scandir_rs:
        runs["scandir-rs"] = lambda: timed_child(SCANDIR_RS_CHILD, root, prefix=prefix)[0]
    return runs


def bench_scaling(scans: Scans, root: str, reps: int) -> dict[str, dict[int, float]]:
    """Median seconds by contender and core count, every pinning of every
    contender interleaved with the others."""
    runs = {}
    for n in core_counts():
        for name, fn in contenders(scans, root, n).items():
            runs[(name, n)] = fn
    times = interleave(reps, runs)
    out: dict[str, dict[int, float]] = {}
    for (name, n), values in times.items():
        out.setdefault(name, {})[n] = statistics.median(values)
    return out


def scaling_table(label: str, data: dict[str, dict[int, float]], reps: int) -> str:
    counts = core_counts()
    top = counts[-1]
    lines = [f"| {label}, ms (medians of {reps} interleaved runs) | "
             + " | ".join(f"{n} {'core' if n == 1 else 'cores'}" for n in counts)
             + f" | speedup 1 → {top} |",
             "|---|" + "---:|" * (len(counts) + 1)]
    for name, by in data.items():
        lines.append(f"| {name} | " + " | ".join(f"{by[n] * 1e3:.3g}" for n in counts)
                     + f" | {by[1] / by[top]:.2f}× |")
    return "\n".join(lines)


def chart(tables: dict[str, dict[str, dict[int, float]]], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    counts = core_counts()
    fig, axes = plt.subplots(1, len(tables), figsize=(5.5 * len(tables), 4.2), squeeze=False)
    for ax, (label, data) in zip(axes[0], tables.items()):
        ax.plot(counts, counts, color="grey", linestyle=":", label="ideal")
        for name, by in data.items():
            ax.plot(counts, [by[1] / by[n] for n in counts], marker="o", label=name)
        ax.set_xscale("log", base=2)
        ax.set_xticks(counts, [str(n) for n in counts])
        ax.set_xlabel("cores (taskset)")
        ax.set_ylabel("speedup from 1 core")
        ax.set_title(label, fontsize=10)
        ax.legend(fontsize=8)
    fig.suptitle(machine(), fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


@functools.cache
def build_driver(work: Path) -> Path | str:
    """The catalog driver, optimised and without sanitizers; or why not
    (built once a run, for every case that needs it)."""
    sys.path.insert(0, str(TESTS))
    try:
        from native_driver import build_driver as build
    finally:
        sys.path.remove(str(TESTS))
    work.mkdir(parents=True, exist_ok=True)
    try:
        exe = build(work, "-O2")
    except KeyboardInterrupt:
        raise
    except BaseException as e:  # pytest's skip, where there is no compiler
        return f"the catalog driver cannot be built: {e}"
    return exe if exe.name == "driver" else f"the catalog driver did not build: {exe}"


def take_trace(driver: Path, root: str, workers: int, out: Path,
               runs: int = 5) -> schedule.Trace:
    """The trace of the run of median length of `runs` (the first one more,
    untimed, to warm the cache), with `workers` workers on as many cores."""
    traces = []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(runs + 1):
            file = Path(tmp) / f"{i}.jsonl"
            subprocess.run([*pinned(workers), str(driver), f"workers:{workers}",
                            f"trace:{root}:{file}"], check=True, stdout=subprocess.DEVNULL)
            if i:
                traces.append((schedule.load(file).head["total"], i, file))
        traces.sort()
        _, _, keep = traces[len(traces) // 2]
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(keep.read_bytes())
    return schedule.load(out)


def bench_traces(results: Results, roots: dict[str, str], work: Path) -> str:
    """The traces' reports at 8 workers and at as many as there are cores."""
    driver = build_driver(work / "driver")
    if isinstance(driver, str):
        results.note(f"traces skipped: {driver}")
        return ""
    # Two workers at least, even on one core: the replay is then all there
    # is to judge more cores by.
    counts = sorted({max(2, min(8, len(cpus()))), max(2, len(cpus()))})
    rows, reports = [], []
    for label, root in roots.items():
        for n in counts:
            t = take_trace(driver, root, n, work / "traces" / f"{label.strip('/')}-{n}.jsonl")
            a = schedule.analyse(t)
            rows.append(f"| {label} | {n} | {a['total'] / 1e6:.1f} | {a['work'] / 1e6:.1f} | "
                        f"{a['span'] / 1e6:.1f} | {a['span'] / a['work']:.3f} | "
                        + " | ".join(f"{a['replay'][c] / 1e6:.1f}" for c in schedule.CORES)
                        + f" | {a['wait_total'] / 1e6:.1f} | {a['worker_idle'] / 1e6:.1f} |")
            reports.append(schedule.report(t, f"{label} at {n} workers on {n} cores"))
            print(f"trace of {label} at {n} workers: scan {a['total'] / 1e6:.1f} ms, work "
                  f"{a['work'] / 1e6:.1f} ms, span {a['span'] / 1e6:.1f} ms", flush=True)
    head = ("| traced scan | workers (= cores) | scan, ms | work | span | span / work | "
            + " | ".join(f"replay {c}" for c in schedule.CORES) + " | walk waits | workers idle |\n"
            + "|---|---:|---:|---:|---:|---:|" + "---:|" * (len(schedule.CORES) + 2))
    results.note("traces: the catalog driver (tests/native, -O2, its file-system hooks idle), "
                 "pinned with taskset to as many cores as workers (as the machine has); of 5 runs, the one of median "
                 "length; replays by bench/trace.py; times in ms")
    return head + "\n" + "\n".join(rows) + "\n\n" + "\n".join(reports)
