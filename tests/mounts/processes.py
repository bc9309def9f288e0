"""What the mounts need of processes, tools and the mount table."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, Optional

_SBIN = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def which(tool: str) -> Optional[str]:
    return shutil.which(tool, path=_SBIN)


def missing(*tools: str) -> Optional[str]:
    lacking = [t for t in tools if not which(t)]
    if lacking:
        return f"{', '.join(lacking)} not installed (apt-get install openssh-server sshfs e2fsprogs)"
    return None


def ending_with_us(cmd: list[str]) -> list[str]:
    """`cmd`, made to get SIGTERM when the thread that starts it ends: a
    server or a mount outlives neither a test process that crashes nor one
    killed at its time limit (sshfs unmounts itself on SIGTERM)."""
    setpriv = which("setpriv")
    return [setpriv, "--pdeathsig", "TERM", *cmd] if setpriv else cmd


def descendants(pid: int) -> list[int]:
    """Every live process below `pid`, children before their own children."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                # The command name may hold spaces and parentheses.
                ppid = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out: list[int] = []
    todo = [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def running(needle: str) -> list[int]:
    """Processes whose command line holds `needle`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if needle.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def kill(pids: list[int], timeout: float = 10) -> None:
    """SIGKILL, then waits for each to be gone or a zombie: a killed process
    stays listed, command line and all, until the kernel has taken down its
    memory, which a busy machine may take a moment to do."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    for pid in pids:
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.005)


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def stop(proc: subprocess.Popen, timeout: float = 5) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


def run(cmd: list[str], timeout: float = 60) -> subprocess.CompletedProcess[str]:
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {proc.returncode}: {proc.stderr.strip()}")
    return proc


def wait_for(check: Callable[[], bool], what: str, timeout: float, alive: subprocess.Popen) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if alive.poll() is not None:
            err = alive.stderr.read() if alive.stderr else ""
            raise RuntimeError(f"{what}: process exited {alive.returncode}: {err.strip()}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not ready after {timeout} s")
        time.sleep(0.02)


def mounted(path: Path) -> bool:
    """Whether `path` is a mountpoint, even one whose server is gone (where
    os.path.ismount fails to stat it)."""
    target = os.fsencode(os.path.abspath(path))
    with open("/proc/self/mounts", "rb") as f:
        # Mount tables escape spaces and the like in octal.
        return any(line.split()[1].decode("unicode_escape").encode("latin-1") == target for line in f)
