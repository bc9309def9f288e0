"""What a traced scan's schedule says: its work, its span, and the makespan
the pool's policy would reach on N cores, replayed from the trace; and where
the walk waited, and why.

A trace (the catalog driver's `trace:PATH:FILE`, see catalog/trace.h) holds,
for each directory in walk order, its parent, its job's thread, start and
end, the help other workers gave its entries, and the walk's arrival at it,
its going on with it, its own time on it, and its gap: the walk's time from
going on with it to needing the next directory.

- The work: every job's time, the help given to wide directories, and the
  calling thread's serial work (before the walk, every gap, after it).
- The span: a job can start only once its parent's job has ended; the walk
  needs each job done in walk order, and runs its gaps one after another.
  The longest such chain, with each job as long as it took in the trace.
- The replay on N cores: N workers and the walk, sharing N cores evenly
  whenever more than N of them run. A free worker takes the job the walk
  waits for, else the first queued in walk order while fewer than the
  window (as the pool sizes it) are started and not yet entered by the walk;
  a worker with nothing to take helps a running wide directory (one that was
  helped in the trace), which then goes at most as much faster as its help
  made it in the trace. On one core the pool starts no worker and the walk
  runs every job itself: the replay is the work. Handing a job over and
  waking a thread cost nothing in the replay: what they cost shows in the
  trace as the walk's waits after a job was done. (So the replay takes jobs
  one at a time, where the pool's workers take a few at once while many
  are queued, to save rounds of its lock.)

    python bench/trace.py TRACE [TRACE...]   # prints the report of each
"""

from __future__ import annotations

import heapq
import json
import os
import sys
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path

CORES = (1, 2, 4, 8, 16, 64)
REASONS = ("window full", "not started", "still running", "ran itself")


def window_for(workers: int) -> int:
    """The pool's window of directories listed ahead (pool.cpp, windowFor),
    on storage that answers from memory, as a warm trace's does."""
    return min(4096, max(1024, 65536 // max(workers, 1)))


@dataclass
class Trace:
    head: dict
    dirs: list[dict]  # those the walk came to, in walk order
    others: list[dict] = field(default_factory=list)  # jobs the walk never came to

    def cost(self, d: dict) -> int:
        """CPU the directory's job took, its helpers' included."""
        return d["job"] + d["helped"]

    @property
    def serial(self) -> int:
        """The calling thread's own work: before, between and after the jobs."""
        return self.head["setup"] + sum(d["gap"] for d in self.dirs) + self.head["teardown"]

    @property
    def work(self) -> int:
        return sum(self.cost(d) for d in self.dirs) + self.serial


def load(path: str | os.PathLike) -> Trace:
    # Names are raw bytes: kept as str with surrogates (os.fsencode gives them back).
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        head = json.loads(f.readline())
        rows = [json.loads(line) for line in f]
    dirs = [d for d in rows if d["walk"] >= 0]
    assert all(d["walk"] == i for i, d in enumerate(dirs)), "walk order out of place"
    return Trace(head, dirs, [d for d in rows if d["walk"] < 0])


def waited(d: dict) -> int:
    """The walk's wait for the directory's job (not the job itself, where the
    walk ran it)."""
    w = d["resumed"] - d["arrived"]
    return w - d["job"] if d["reason"] == "ran itself" else w


def span(t: Trace) -> tuple[int, list[int]]:
    """The longest chain, and the directories whose jobs lie on it (walk
    indices, the root first)."""
    finish = [0] * len(t.dirs)
    for i, d in enumerate(t.dirs):
        finish[i] = (finish[d["parent"]] if d["parent"] >= 0 else 0) + d["job"]
    walk = t.head["setup"]
    bound = [False] * len(t.dirs)  # the walk waited for this job in the chain
    for i, d in enumerate(t.dirs):
        if finish[i] > walk:
            walk, bound[i] = finish[i], True
        walk += d["gap"]
    # Back from the end: the last job the walk waited for, and its ancestors.
    path: list[int] = []
    last = max((i for i, b in enumerate(bound) if b), default=-1)
    while last >= 0:
        path.append(last)
        last = t.dirs[last]["parent"]
    return walk + t.head["teardown"], path[::-1]


def replay(t: Trace, cores: int) -> float:
    """The makespan in ns of the pool's policy on `cores` cores (see the
    module's doc)."""
    dirs = t.dirs
    n = len(dirs)
    if cores <= 1 or n == 0:
        return float(t.work)
    workers, window = min(cores, 64), window_for(min(cores, 64))
    children: list[list[int]] = [[] for _ in dirs]
    for i, d in enumerate(dirs):
        if d["parent"] >= 0:
            children[d["parent"]].append(i)
    # A helped job goes at most as much faster as its help made it.
    cap = [t.cost(d) / d["job"] if d["helped"] and d["job"] else 1.0 for d in dirs]
    left = [float(t.cost(d)) for d in dirs]
    done = [False] * n
    queue, queued = [0], [False] * n  # ready jobs (their parent's done), by walk order
    queued[0] = True
    running: dict[int, int] = {}  # job: its helpers
    ahead = 0  # started, not yet entered by the walk
    pos, walk_left, walk_waits = -1, float(t.head["setup"]), False  # the walk: before the root
    now = 0.0

    def walk_on() -> bool:
        """The walk enters what is done; False once it is past the last one."""
        nonlocal pos, walk_left, walk_waits, ahead
        while pos + 1 < n:
            if not done[pos + 1]:
                walk_waits = True
                return True
            pos += 1
            ahead -= 1
            walk_waits, walk_left = False, float(dirs[pos]["gap"])
            if walk_left > 0:
                return True
        return False

    def start(j: int) -> None:
        nonlocal ahead
        queued[j] = False
        running[j] = 0
        ahead += 1

    while True:
        if (walk_waits and done[pos + 1]) or (not walk_waits and walk_left <= 1e-6):
            if not walk_on():
                break
        # Free workers: the job the walk waits for first, then the window's.
        free = workers - len(running)
        if free and walk_waits and queued[pos + 1]:
            start(pos + 1)
            free -= 1
        while free and queue and ahead < window:
            j = heapq.heappop(queue)
            if queued[j]:
                start(j)
                free -= 1
        for j in sorted(running):
            running[j] = 0
            while free and 1 + running[j] < cap[j]:
                running[j], free = running[j] + 1, free - 1
        walking = not walk_waits
        threads = walking + sum(1 + h for h in running.values())
        share = min(1.0, cores / threads) if threads else 1.0
        rate = {j: share * min(1.0 + h, cap[j]) for j, h in running.items()}
        step = min((left[j] / r for j, r in rate.items()), default=float("inf"))
        if walking:
            step = min(step, walk_left / share)
        if step == float("inf"):
            raise AssertionError("replay stuck: the walk waits for a job nobody runs")
        now += step
        for j, r in rate.items():
            left[j] -= r * step
        for j in [j for j in running if left[j] <= 1e-6]:
            del running[j]
            done[j] = True
            for c in children[j]:
                queued[c] = True
                heapq.heappush(queue, c)
        if walking:
            walk_left -= share * step
    return now + t.head["teardown"]


def top_of(name: str, depth: int = 2) -> str:
    parts = name.split("/")
    return "/".join(parts[:depth]) or "."


def analyse(t: Trace) -> dict:
    """The figures of the report, in ns where times."""
    total, work = t.head["total"], t.work
    sp, path = span(t)
    waits = Counter()
    counts = Counter()
    after_done = 0  # of the waits, the part after the job had ended: a wake-up's
    for d in t.dirs:
        w = waited(d)
        if d["reason"] != "none":
            waits[d["reason"]] += w
            counts[d["reason"]] += 1
            after_done += max(0, d["resumed"] - max(d["end"], d["arrived"]))
    workers = t.head["workers"]
    busy = sum(d["job"] for d in t.dirs if d["thread"] >= 0) + sum(d["helped"] for d in t.dirs)
    lifetime = max(0, total - t.head["setup"] - t.head["teardown"])
    queued = sorted(d["start"] - d["queued"] for d in t.dirs)
    path_by_top = Counter()
    for i in path:
        path_by_top[top_of(t.dirs[i]["name"])] += t.dirs[i]["job"]
    waits_by_top = Counter()
    for d in t.dirs:
        if d["reason"] != "none":
            waits_by_top[top_of(d["name"])] += waited(d)
    return {
        "dirs": len(t.dirs),
        "workers": workers,
        "total": total,
        "work": work,
        "serial": t.serial,
        "jobs": sum(d["job"] for d in t.dirs),
        "helped": sum(d["helped"] for d in t.dirs),
        "span": sp,
        "span_path": [t.dirs[i]["name"] for i in path],
        "span_path_jobs": sum(t.dirs[i]["job"] for i in path),
        "path_by_top": path_by_top.most_common(6),
        "replay": {n: replay(t, n) for n in CORES},
        "waits": {r: (waits[r], counts[r]) for r in REASONS},
        "wait_total": sum(waits.values()),
        "wait_after_done": after_done,
        "waits_by_top": waits_by_top.most_common(6),
        "own": sum(d["own"] for d in t.dirs),
        "worker_busy": busy,
        "worker_idle": max(0, workers * lifetime - busy),
        "queue_delay_median": queued[len(queued) // 2] if queued else 0,
        "queue_delay_p90": queued[9 * len(queued) // 10] if queued else 0,
        "longest_jobs": sorted(((d["job"], d["helped"], d["items"], d["name"]) for d in t.dirs),
                               reverse=True)[:5],
    }


def ms(ns: float) -> str:
    return f"{ns / 1e6:.1f}"


def report(t: Trace, label: str) -> str:
    a = analyse(t)
    lines = [f"### trace of {label}: {a['dirs']:,} directories, {a['workers']} workers, "
             f"scan {ms(a['total'])} ms", "",
             "| work | span | span / work | " + " | ".join(f"{n} core{'s' if n > 1 else ''}" for n in CORES) + " |",
             "|---:|---:|---:|" + "---:|" * len(CORES),
             f"| {ms(a['work'])} | {ms(a['span'])} | {a['span'] / a['work']:.3f} | "
             + " | ".join(f"{ms(a['replay'][n])} ({a['work'] / a['replay'][n]:.1f}×)" for n in CORES)
             + " |", ""]
    lines.append(f"- work: jobs {ms(a['jobs'])} ms, help with wide directories {ms(a['helped'])} ms, "
                 f"calling thread's serial work {ms(a['serial'])} ms (its own time on the "
                 f"directories' items {ms(a['own'])} ms)")
    waits = ", ".join(f"{r} {ms(w)} ms ({c:,} dirs)" for r, (w, c) in a["waits"].items() if c)
    lines.append(f"- the walk waited {ms(a['wait_total'])} ms: {waits or 'never'}; of it "
                 f"{ms(a['wait_after_done'])} ms after the job it waited for had ended")
    lines.append("- walk waits by subtree: " + ", ".join(f"{n} {ms(w)} ms" for n, w in a["waits_by_top"]))
    lines.append(f"- workers busy {ms(a['worker_busy'])} ms, idle {ms(a['worker_idle'])} ms "
                 f"({a['worker_idle'] / max(1, a['worker_idle'] + a['worker_busy']):.0%}); a ready job "
                 f"waited in the queue {a['queue_delay_median'] / 1e3:.0f} µs (median), "
                 f"{a['queue_delay_p90'] / 1e3:.0f} µs (90th percentile)")
    lines.append(f"- critical chain of jobs: {len(a['span_path'])} directories, "
                 f"{ms(a['span_path_jobs'])} ms of jobs, ending at "
                 f"{a['span_path'][-1] if a['span_path'] else '(none: the walk alone)'}")
    lines.append("- longest jobs: " + ", ".join(
        f"{name or '.'} {ms(job)} ms (+{ms(helped)} ms help, {items:,} items)"
        for job, helped, items, name in a["longest_jobs"]))
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    for path in argv:
        print(report(load(path), str(path)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
