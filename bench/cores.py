"""How much of a scan's CPU the calling thread carries, and what that means
on machines with more cores than this one.

The calling thread only puts the workers' results in order; everything else
runs on the workers, which spread over every core. On a machine of N cores a
scan therefore takes at least the calling thread's CPU time, and at least
the whole scan's CPU time spread over N: the larger of the two is what the
figure projects, beside fd's CPU time spread over N (fd walks on every core
with no thread of its own in the way)."""

from __future__ import annotations

import os
import subprocess
import sys

from contenders import interleave
from report import Results

CORES_CHILD = """
import resource, sys, libtarnex
def cpu(who):
    r = resource.getrusage(who)
    return r.ru_utime + r.ru_stime
root = sys.argv[1]
libtarnex.populate_data(root)  # warm, and the module's first-use costs paid
thread, process = cpu(resource.RUSAGE_THREAD), cpu(resource.RUSAGE_SELF)
code = libtarnex.populate_data(root)
print(cpu(resource.RUSAGE_THREAD) - thread, cpu(resource.RUSAGE_SELF) - process, code)
"""


def _libtarnex(root: str) -> tuple[float, float]:
    out = subprocess.run([sys.executable, "-c", CORES_CHILD, root], capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[0]), float(out[1])


def _command_cpu(argv: list[str]) -> float:
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, argv)
    return usage.ru_utime + usage.ru_stime


def bench_cores(results: Results, fd: str | None, label: str, root: str, reps: int) -> None:
    caller: list[float] = []
    scan: list[float] = []
    fd_cpu: list[float] = []

    def ours() -> float:
        thread, process = _libtarnex(root)
        caller.append(thread)
        scan.append(process)
        return process

    contenders = {"libtarnex": ours}
    if fd:
        argv = [fd, "-t", "f", "-u", "-S", "-100t", "", root]
        contenders["fd"] = lambda: fd_cpu.append(_command_cpu(argv)) or fd_cpu[-1]
    interleave(reps, contenders, warm_up=False)
    results.add(f"calling thread's CPU / scan's CPU ({label})", caller, scan, unit="s cpu")
    if not fd:
        return
    for cores in (8, 16):
        projected = [max(c, s / cores) for c, s in zip(caller, scan)]
        results.add(f"projected scan on {cores} cores / fd's CPU over {cores} cores ({label})",
                    projected, [f / cores for f in fd_cpu], unit="s")
