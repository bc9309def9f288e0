"""What a scan asks of the block device under its tree: reads, bytes, and
how long the device was busy (the kernel's io_ticks, from sysfs). A device
busy for nearly the whole of a cold scan is its limit, whoever scans."""

from __future__ import annotations

import os
import statistics
from pathlib import Path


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
    device's statistics before and after): medians over the runs. Anything
    else on the machine reading the same device counts too."""
    lines = [f"| cold scan of {label}, device {device.parent.resolve().name} (medians) | scan, ms | reads "
             "| MB read | device busy, ms | busy / scan |", "|---|---:|---:|---:|---:|---:|"]
    for name, rows in runs.items():
        if not rows:
            continue
        reads = statistics.median(b[0] - a[0] for _, a, b in rows)
        mb = statistics.median((b[2] - a[2]) * 512 / 1e6 for _, a, b in rows)
        busy = statistics.median((b[9] - a[9]) / 1000 for _, a, b in rows)
        share = statistics.median((b[9] - a[9]) / 1000 / s for s, a, b in rows)
        lines.append(f"| {name} | {statistics.median(s for s, _, _ in rows) * 1000:.0f} | {reads:,.0f} "
                     f"| {mb:.0f} | {busy * 1000:.0f} | {share:.2f} |")
    return "\n".join(lines)
