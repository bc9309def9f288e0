"""The catalog driver (tests/native/catalog_driver.cpp) built without Python:
building it with its file-system hooks (tests/native/fs_hooks.cpp), running
it, and reading back the scans it prints."""

from __future__ import annotations

import os
import resource
import shutil
import subprocess
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
CATALOG = HERE.parent / "catalog"
SANITIZER = os.environ.get("LIBTARNEX_NATIVE_SANITIZER", "address,undefined")
# One core, the first of those this run may use (a run confined to other
# CPUs stays within them): the walk runs on the calling thread alone.
ONE_CPU = ("taskset", "-c", str(min(os.sched_getaffinity(0))))

# Every call by which the catalog may open a file, list a directory or query
# a status passes through the hooks; of syscall(), those for getdents64,
# openat, openat2, statx and newfstatat.
WRAPPED = ("malloc", "calloc", "pthread_create", "getrlimit64", "syscall", "openat64", "open64",
           "fstatat64", "fstat64", "stat64", "lstat64", "statx", "name_to_handle_at", "open_by_handle_at",
           "readlinkat", "getdents64", "lseek64")


def build_driver(out: Path, *flags: str) -> Path:
    compiler = shutil.which("g++")
    if compiler is None:
        import pytest  # here only: the benchmark builds the driver too, without pytest

        pytest.skip("no C++ compiler")
    exe = out / "driver"
    cmd = [compiler, "-std=c++17", "-O1", "-g", "-D_FILE_OFFSET_BITS=64", "-pthread",
           f"-I{CATALOG}", *flags, *map(str, sorted(CATALOG.glob("*.cpp"))),
           str(HERE / "native" / "catalog_driver.cpp"), str(HERE / "native" / "fs_hooks.cpp"),
           "-Wl," + ",".join(f"--wrap={name}" for name in WRAPPED), "-o", str(exe)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return Path(proc.stderr)  # reported by the test that needs it
    return exe


class Scan:
    def __init__(self, header: list[str], records: list[tuple[bytes, int]]):
        self.code, self.count, high, low, self.allocs, self.threads = map(int, header)
        self.total = (high << 64) | low
        self.records = records


def run(driver: Path, *ops: str, prefix: tuple[str, ...] = (),
        env: Optional[dict[str, str]] = None) -> tuple[list[Scan], list[bytes]]:
    env = {**{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}, **(env or {})}
    env["TSAN_OPTIONS"] = "halt_on_error=1 second_deadlock_stack=1"
    proc = subprocess.run([*prefix, str(driver), *ops], capture_output=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-4000:]
    scans, other = [], []
    lines = proc.stdout.split(b"\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if line.startswith(b"scan "):
            header = line.decode().split()[1:]
            n = int(header[1])
            records = []
            for rec in lines[i : i + n]:
                size, _, name = rec.partition(b" ")
                records.append((name, int(size)))
            i += n
            scans.append(Scan(header, records))
        elif line.startswith(b"summary "):  # of a scan in quiet mode
            scans.append(Scan(line.decode().split()[1:], []))
        elif line:
            other.append(line)
    return scans, other


def scan_both(driver: Path, root: Path, prefix: tuple[str, ...] = (),
              env: Optional[dict[str, str]] = None) -> tuple[Scan, Scan]:
    (parallel,), _ = run(driver, f"scan:{root}", prefix=prefix, env=env)
    # On one core no helper queries status; only reading ahead, when the cache
    # is cold, may still start threads, and it changes no result.
    (sequential,), _ = run(driver, f"scan:{root}", prefix=(*prefix, *ONE_CPU), env=env)
    return parallel, sequential


# Listings as sshfs, many FUSE file systems and ext4 without `filetype` give
# them: every entry's type unknown, to be found by a status query.
NO_TYPES = {"LIBTARNEX_NO_TYPES": "1"}


def multicore() -> bool:
    """Whether scans may start workers here, by the catalog's own rule: none
    under a limit on address space, or on data below the machine's memory
    (a batch system's, say)."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    data = resource.getrlimit(resource.RLIMIT_DATA)[0]
    limited = (resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY
               or (data != resource.RLIM_INFINITY and data < memory))
    return len(os.sched_getaffinity(0)) > 1 and not limited


# Requests that wait, as on a network or FUSE mount: the driver sleeps
# before each listing read and status query.
SLOW = {"LIBTARNEX_SLOW_LISTING": "300", "LIBTARNEX_SLOW_STATUS": "100"}
