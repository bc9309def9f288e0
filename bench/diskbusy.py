"""What a scan asks of the block device under its tree: reads, bytes, and
how long the device had requests in flight (the kernel's io_ticks, from
sysfs), with how many on average and how long each read took.

A device that serves one request at a time is saturated once it is busy for
the whole scan. One that serves many at once (several hardware queues,
NVMe, RAID) may be busy throughout and still have room: the requests in
flight, and the time per read as they grow, tell."""

from __future__ import annotations

import os
import statistics
from pathlib import Path

# Fields of a block device's stat file (the kernel's Documentation/block/stat.rst).
READS, SECTORS_READ, READ_MS, WRITES, BUSY_MS, QUEUE_MS = 0, 2, 3, 4, 9, 10


def stat_path(root: str) -> Path | None:
    """The block device's statistics for the file system of `root`, if it
    is on one (its partition's, where it is on a partition)."""
    st = os.stat(root)
    path = Path(f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}/stat")
    return path if path.exists() else None


def read(path: Path | None) -> list[int]:
    return [int(v) for v in path.read_text().split()] if path else []


def table(label: str, device: Path, runs: dict[str, list[tuple[float, list[int], list[int]]]]) -> str:
    """Each contender's cold scans, as `runs` holds them (seconds, and the
    device's statistics before and after): medians over the runs. Whatever
    else on the machine used the device meanwhile counts too, so its writes
    are shown."""
    lines = [f"| cold scan of {label}, device {device.parent.resolve().name} (medians) | scan, ms "
             "| reads | MB read | ms per read | writes | device busy, ms | busy / scan "
             "| requests in flight |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]

    for name, rows in runs.items():
        if not rows:
            continue
        deltas = [(s, [y - x for x, y in zip(a, b)]) for s, a, b in rows]

        def median(of) -> float:
            return statistics.median(of(s, d) for s, d in deltas)

        seconds = median(lambda s, d: s)
        reads = median(lambda s, d: d[READS])
        mb = median(lambda s, d: d[SECTORS_READ] * 512 / 1e6)
        per_read = median(lambda s, d: d[READ_MS] / max(d[READS], 1))
        writes = median(lambda s, d: d[WRITES])
        busy = median(lambda s, d: d[BUSY_MS])
        share = median(lambda s, d: d[BUSY_MS] / 1000 / s)
        depth = median(lambda s, d: d[QUEUE_MS] / max(d[BUSY_MS], 1))
        lines.append(f"| {name} | {seconds * 1000:.0f} | {reads:,.0f} | {mb:.0f} | {per_read:.2f} "
                     f"| {writes:,.0f} | {busy:.0f} | {share:.2f} | {depth:.1f} |")
    return "\n".join(lines)
