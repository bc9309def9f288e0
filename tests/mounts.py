"""File systems to scan that are not the local disk: an sshfs mount served by
an sshd of our own, and a loop-mounted ext4 image whose listings may withhold
entry types. Shared by the test suite and the benchmark (bench/mounted.py
puts this directory on sys.path); standard library only.

Every facility has a function saying why it cannot run here, or None:

    sshd_unavailable() -> str | None
    sshfs_unavailable() -> str | None     # also covers the sshd
    ext4_unavailable() -> str | None

Tests skip with that reason, the benchmark leaves the case out and prints it.
The context managers below raise RuntimeError when set-up fails anyway.

    with Sshd() as server:                        # 127.0.0.1 only, throwaway keys
        server.ssh("true")                        # CompletedProcess of a remote command
        server.drop_all()                         # kill every session it serves
        with SshfsMount(server, served_dir) as m:  # fresh mount, no added delay
            scan(m.path)                          # m.path: the mountpoint (a Path)
        with SshfsMount(server, served_dir, delay=0.0005,      # 1 ms round trip
                        options=("no_contain_symlinks",)) as m:  # extra -o options
            ...
            m.drop()                              # kill the link mid-operation

    with TreeChurn(served_dir, seed=1) as churn:  # creates/renames/removes on a thread
        scan(m.path)                              # churn.changes: how many were made

    with Ext4Image(src_dir, filetype=False) as img:        # or fill=callable(root)
        scan(img.path)                            # listings give DT_UNKNOWN

A dropped mount answers ECONNABORTED, then ENOTCONN, to whatever is in
flight and whatever comes after. Run what reads a mount in a child with a
time limit (support.run_child): a server that stops answering must fail a
test, not hang it. Nothing here talks to any address but 127.0.0.1, and
everything started is stopped and waited for on exit, after a failure too.
"""

from __future__ import annotations

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Optional, Union

HERE = Path(__file__).resolve().parent
DELAY_PROXY = HERE / "delay_proxy.py"
_SBIN = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def _which(tool: str) -> Optional[str]:
    return shutil.which(tool, path=_SBIN)


def _missing(*tools: str) -> Optional[str]:
    lacking = [t for t in tools if not _which(t)]
    if lacking:
        return f"{', '.join(lacking)} not installed (apt-get install openssh-server sshfs e2fsprogs)"
    return None


def _descendants(pid: int) -> list[int]:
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


def _running(needle: str) -> list[int]:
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


def _kill(pids: list[int]) -> None:
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _stop(proc: subprocess.Popen, timeout: float = 5) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


def _run(cmd: list[str], timeout: float = 60) -> subprocess.CompletedProcess[str]:
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {proc.returncode}: {proc.stderr.strip()}")
    return proc


def _wait_for(check: Callable[[], bool], what: str, timeout: float, alive: subprocess.Popen) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if alive.poll() is not None:
            err = alive.stderr.read() if alive.stderr else ""
            raise RuntimeError(f"{what}: process exited {alive.returncode}: {err.strip()}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not ready after {timeout} s")
        time.sleep(0.02)


# --- sshd --------------------------------------------------------------------


def sshd_unavailable() -> Optional[str]:
    return _missing("sshd", "ssh", "ssh-keygen")


class Sshd:
    """An sshd on a free port of 127.0.0.1 that lets in one throwaway key, as
    the user running it (root included), and serves sftp from its own
    process. No passwords, no PAM, and file modes of the temp directory are
    not held against it (StrictModes off)."""

    ALIAS = "libtarnex-sshd"

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="libtarnex-sshd-"))
        self.port = 0
        self.proc: Optional[subprocess.Popen] = None
        self.user = _user()

    def __enter__(self) -> "Sshd":
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self) -> None:
        reason = sshd_unavailable()
        if reason:
            raise RuntimeError(reason)
        d = self.dir
        for key in ("host_key", "client_key"):
            _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.ALIAS, "-f", str(d / key)])
        (d / "authorized_keys").write_text((d / "client_key.pub").read_text())
        host_pub = (d / "host_key.pub").read_text().split()
        (d / "known_hosts").write_text(f"{self.ALIAS} {host_pub[0]} {host_pub[1]}\n")
        if os.geteuid() == 0:
            # sshd refuses to start as root without its privilege separation directory.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.port = _free_port()
        (d / "sshd_config").write_text(
            "\n".join(
                [
                    f"ListenAddress 127.0.0.1:{self.port}",
                    f"HostKey {d / 'host_key'}",
                    f"AuthorizedKeysFile {d / 'authorized_keys'}",
                    f"PidFile {d / 'sshd.pid'}",
                    f"AllowUsers {self.user}",
                    "PermitRootLogin prohibit-password",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "HostbasedAuthentication no",
                    "UsePAM no",
                    "StrictModes no",
                    "PermitUserEnvironment no",
                    "AllowTcpForwarding no",
                    "X11Forwarding no",
                    "Subsystem sftp internal-sftp",
                    "LogLevel ERROR",
                    "",
                ]
            )
        )
        sshd = _which("sshd")
        assert sshd
        self.proc = subprocess.Popen(
            [sshd, "-D", "-e", "-f", str(d / "sshd_config")],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        _wait_for(self._listening, "sshd", 10, self.proc)

    def _listening(self) -> bool:
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def client_config(self, delay: float = 0.0) -> Path:
        """An ssh_config reaching this server as host ALIAS, through the
        delaying proxy when `delay` (seconds each way) is given."""
        d = self.dir
        lines = [
            f"Host {self.ALIAS}",
            "  HostName 127.0.0.1",
            f"  Port {self.port}",
            f"  User {self.user}",
            f"  IdentityFile {d / 'client_key'}",
            "  IdentitiesOnly yes",
            f"  UserKnownHostsFile {d / 'known_hosts'}",
            "  GlobalKnownHostsFile /dev/null",
            f"  HostKeyAlias {self.ALIAS}",
            "  StrictHostKeyChecking yes",
            "  PasswordAuthentication no",
            "  KbdInteractiveAuthentication no",
            "  BatchMode yes",
            "  ForwardAgent no",
            "  ForwardX11 no",
            "  ClearAllForwardings yes",
            "  ControlMaster no",
            "  ControlPath none",
        ]
        if delay > 0:
            lines.append(f"  ProxyCommand {sys.executable} {DELAY_PROXY} {delay!r} %p")
        path = Path(tempfile.mkstemp(prefix="ssh_config-", dir=d)[1])
        path.write_text("\n".join(lines) + "\n")
        return path

    def ssh(self, command: str, *, delay: float = 0.0, timeout: float = 30) -> subprocess.CompletedProcess[str]:
        """Runs `command` on the server; returns what ssh gave, failure or not."""
        return subprocess.run(
            ["ssh", "-F", str(self.client_config(delay)), self.ALIAS, command],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=timeout,
        )

    def drop_all(self) -> None:
        """Kills every session this server runs, as if its host went away."""
        if self.proc is not None:
            _kill(_descendants(self.proc.pid))

    def __exit__(self, *exc) -> None:
        if self.proc is not None:
            self.drop_all()
            _stop(self.proc)
            if self.proc.stderr:
                self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def _user() -> str:
    import pwd

    return pwd.getpwuid(os.geteuid()).pw_name


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- sshfs -------------------------------------------------------------------


def _fusermount() -> Optional[str]:
    return _which("fusermount3") or _which("fusermount")


def sshfs_unavailable() -> Optional[str]:
    reason = sshd_unavailable() or _missing("sshfs")
    if reason:
        return reason
    if not _fusermount():
        return "fusermount not installed (apt-get install fuse3)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not open to this user"
    return None


class SshfsMount:
    """A fresh sshfs mount of `served` (a local directory) through `server`,
    on a mountpoint in a temp directory; `path` is the mountpoint.

    Options: sshfs's defaults, as a user mounting a share gets them. Those
    include sshfs's own directory cache, filled by listings (a real remote's
    users have it too), but nothing that lets the kernel answer in its place
    across scans: no kernel_cache or auto_cache, and the kernel's entry and
    attribute timeouts left at 1 s. Each mount starts empty, so a scan pays
    every round trip a first look at a share costs; mount afresh per run.
    `options` adds -o options (such as "no_contain_symlinks": by default
    sshfs refuses link targets that are absolute or hold "..").

    `delay` is seconds held each way by the delaying ProxyCommand: 0.0005
    makes a 1 ms round trip."""

    def __init__(self, server: Sshd, served: Union[str, Path], *, delay: float = 0.0,
                 options: tuple[str, ...] = ()) -> None:
        self.server = server
        self.served = os.path.abspath(served)
        self.delay = delay
        self.options = options
        self.dir = Path(tempfile.mkdtemp(prefix="libtarnex-sshfs-"))
        self.path = self.dir / "mnt"
        self.proc: Optional[subprocess.Popen] = None
        self.config: Optional[Path] = None

    def __enter__(self) -> "SshfsMount":
        try:
            self._mount()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _mount(self) -> None:
        reason = sshfs_unavailable()
        if reason:
            raise RuntimeError(reason)
        self.path.mkdir()
        self.config = self.server.client_config(self.delay)
        cmd = ["sshfs", "-f", "-F", str(self.config),
               f"{Sshd.ALIAS}:{self.served}", str(self.path)]
        for opt in self.options:
            cmd += ["-o", opt]
        # Foreground, so the mount's process is ours to watch, drop and reap.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        _wait_for(lambda: os.path.ismount(self.path), "sshfs", 20, self.proc)

    def drop(self) -> None:
        """Kills the mount's ssh client (and the delaying proxy, if any), as
        a link that goes down does: what is in flight fails, and so does
        everything after."""
        if self.config is not None:
            # sshfs forks its ssh twice, so it is found by the config file
            # only it was given; the proxy runs below it.
            clients = [p for p in _running(str(self.config)) if self.proc is None or p != self.proc.pid]
            _kill([p for c in clients for p in [c, *_descendants(c)]])

    def __exit__(self, *exc) -> None:
        fm = _fusermount()
        if self.proc is not None:
            if _mounted(self.path) and fm:
                if subprocess.run([fm, "-u", str(self.path)], capture_output=True, timeout=30).returncode:
                    subprocess.run([fm, "-uz", str(self.path)], capture_output=True, timeout=30)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.drop()
                _stop(self.proc)
            if self.proc.stderr:
                self.proc.stderr.close()
            # Its ssh, reparented away from sshfs, ends when sshfs does.
            self.drop()
        if not _mounted(self.path):
            shutil.rmtree(self.dir, ignore_errors=True)


def _mounted(path: Path) -> bool:
    """Whether `path` is a mountpoint, even one whose server is gone (where
    os.path.ismount fails to stat it)."""
    target = os.fsencode(os.path.abspath(path))
    with open("/proc/self/mounts", "rb") as f:
        # Mount tables escape spaces and the like in octal.
        return any(line.split()[1].decode("unicode_escape").encode("latin-1") == target for line in f)


# --- a tree that changes while it is read ---------------------------------------


class TreeChurn:
    """A thread that keeps changing the tree under `root` (creating, filling,
    renaming and removing files and directories) until the block ends.
    Only names it made itself are removed or moved, all below `root`."""

    def __init__(self, root: Union[str, Path], seed: int = 0, pause: float = 0.0005) -> None:
        self.root = os.path.abspath(root)
        self.rng = random.Random(seed)
        self.pause = pause
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.changes = 0

    def __enter__(self) -> "TreeChurn":
        self.thread.start()
        return self

    def _run(self) -> None:
        dirs = [d for d, _, _ in os.walk(self.root)]
        made: list[str] = []
        made_dirs: list[str] = []
        n = 0
        while not self.stopping.is_set():
            n += 1
            rng = self.rng
            action = rng.randrange(5)
            try:
                if action == 0 or not made:
                    p = os.path.join(rng.choice(dirs + made_dirs), f"churn{n}")
                    with open(p, "wb") as f:
                        f.write(b"c" * rng.randrange(100))
                    made.append(p)
                elif action == 1:
                    p = os.path.join(rng.choice(dirs), f"churnd{n}")
                    os.mkdir(p)
                    made_dirs.append(p)
                elif action == 2:
                    p = made.pop(rng.randrange(len(made)))
                    q = os.path.join(rng.choice(dirs + made_dirs), f"moved{n}")
                    os.rename(p, q)
                    made.append(q)
                elif action == 3:
                    os.unlink(made.pop(rng.randrange(len(made))))
                elif made_dirs:
                    shutil.rmtree(made_dirs.pop(rng.randrange(len(made_dirs))))
                    made = [p for p in made if os.path.exists(p)]
                self.changes += 1
            except OSError:
                pass
            time.sleep(self.pause)

    def __exit__(self, *exc) -> None:
        self.stopping.set()
        self.thread.join()


# --- ext4 images -------------------------------------------------------------


def ext4_unavailable() -> Optional[str]:
    reason = _missing("mkfs.ext4", "mount", "umount")
    if reason:
        return reason
    if os.geteuid() != 0:
        return "loop mounts need root"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices on this machine (/dev/loop-control)"
    return None


def _tree_size(src: str) -> tuple[int, int]:
    """(entries, bytes) under `src`, not following links."""
    entries = blocks = 0
    for top, dirs, files in os.walk(src):
        for name in dirs + files:
            entries += 1
            try:
                blocks += os.lstat(os.path.join(top, name)).st_blocks
            except OSError:
                pass
    return entries, blocks * 512


class Ext4Image:
    """A loop-mounted ext4 image in a temp directory; `path` is its root.

    filetype=False makes it with `mkfs.ext4 -O ^filetype`: listings give
    DT_UNKNOWN for every entry, so a walker has to ask each entry's status.
    `fill` is a directory to copy in (links kept as links), or a callable
    given the mounted root. The image is sized from `fill` when it is a
    directory, else `size_mb`."""

    def __init__(self, fill: Union[str, Path, Callable[[Path], object], None] = None, *,
                 filetype: bool = False, size_mb: int = 64) -> None:
        self.fill = fill
        self.filetype = filetype
        self.size_mb = size_mb
        self.dir = Path(tempfile.mkdtemp(prefix="libtarnex-ext4-"))
        self.image = self.dir / "image"
        self.path = self.dir / "mnt"
        self.mounted = False

    def __enter__(self) -> "Ext4Image":
        try:
            self._make()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _make(self) -> None:
        reason = ext4_unavailable()
        if reason:
            raise RuntimeError(reason)
        size = self.size_mb << 20
        inodes = 0
        if isinstance(self.fill, (str, Path)):
            entries, used = _tree_size(os.fspath(self.fill))
            size = max(size, int(used * 1.25) + entries * 4096 + (32 << 20))
            inodes = entries + entries // 4 + 1024
        with open(self.image, "wb") as f:
            f.truncate(size)
        cmd = ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
        if not self.filetype:
            cmd += ["-O", "^filetype"]
        if inodes:
            cmd += ["-N", str(inodes)]
        _run(cmd + [str(self.image)])
        self.path.mkdir()
        _run(["mount", "-o", "loop", str(self.image), str(self.path)])
        self.mounted = True
        if isinstance(self.fill, (str, Path)):
            _run(["cp", "-a", "--", os.path.join(os.fspath(self.fill), "."), str(self.path)], timeout=1800)
        elif self.fill is not None:
            self.fill(self.path)
        os.sync()

    def __exit__(self, *exc) -> None:
        if self.mounted:
            if subprocess.run(["umount", str(self.path)], capture_output=True, timeout=60).returncode:
                subprocess.run(["umount", "-l", str(self.path)], capture_output=True, timeout=60)
            self.mounted = _mounted(self.path)
        if not self.mounted:
            shutil.rmtree(self.dir, ignore_errors=True)
