"""Scans of trees that are not on a local disk with entry types: an sshfs
mount over loopback, at no added delay and at a 1 ms round trip, and a
loop-mounted ext4 image whose listings withhold entry types.

The mounts come from the test suite's fixtures (tests/mounts/): an sshd
the benchmark starts itself on 127.0.0.1 with a throwaway key, a delaying
ProxyCommand of the project's own, images made with `mkfs.ext4 -O ^filetype`.
Where one cannot run here the case is left out and the report says why."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path
from typing import Callable

import fusebusy
from contenders import Scans, add_scan_ratios, bench_scan, interleave
from report import Results

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import mounts  # noqa: E402

# Seconds held each way by the proxy: a 1 ms round trip.
SLOW = 0.0005


def sshfs_refusal() -> str | None:
    return mounts.sshfs_unavailable()


def ext4_refusal() -> str | None:
    return mounts.ext4_unavailable()


def bench_sshfs(results: Results, scans: Scans, tree: str, label: str, delay: float,
                reps: int) -> None:
    """Every run, of every contender, on a mount of its own: sshfs keeps what
    it has listed, so a second scan of one mount would not go to the server.
    Mounting is not timed. There is no warm-up run (each costs seconds, and
    the programs are loaded by the cases before); the served tree is read
    once locally so that the server answers from memory. Then one more
    run of each, with sshfs's request threads sampled (fusebusy.py)."""
    subprocess.run(["find", tree], stdout=subprocess.DEVNULL, check=True)
    with mounts.Sshd() as server:

        def fresh(name: str) -> Callable[[], float]:
            def run() -> float:
                with mounts.SshfsMount(server, tree, delay=delay) as m:
                    return scans.contenders(str(m.path))[name]()
            return run

        times = interleave(reps, {name: fresh(name) for name in scans.contenders(tree)},
                           warm_up=False)
        # Untimed: the sampler takes a core of its own.
        waits, refusal = fusebusy.wait_calls()
        busy = {}
        for name in scans.contenders(tree) if not refusal else ():
            with mounts.SshfsMount(server, tree, delay=delay) as m:
                busy[name] = fusebusy.sample(m.proc.pid, scans.contenders(str(m.path))[name], waits)
    if refusal:
        results.note(f"sampling of sshfs's request threads ({label}) skipped: {refusal}")
    else:
        results.section(fusebusy.table(f"sshfs's request threads ({label})", busy))
    add_scan_ratios(results, times, f" ({label})")
    if "fd" in times and "scandir-rs" in times:
        results.add(f"scan / faster of fd and scandir-rs ({label})", times["libtarnex"],
                    [min(run) for run in zip(times["fd"], times["scandir-rs"])])


def bench_ext4(results: Results, scans: Scans, source: str, label: str, reps: int) -> None:
    """A copy of `source` on a fresh image, scanned warm, once on an image
    whose listings withhold entry types and once, for comparison on the
    same kind of storage, on one whose listings give them."""
    for filetype, kind in ((False, "without types"), (True, "with types")):
        with mounts.Ext4Image(source, filetype=filetype) as img:
            bench_scan(results, scans, f"ext4 {kind}, {label}", str(img.path), reps)
