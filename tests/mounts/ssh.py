"""An sshd of our own on 127.0.0.1, and sshfs mounts through it."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional, Union

from .processes import (descendants, ending_with_us, kill, missing, mounted, running, run, stop, wait_for,
                        which)

DELAY_PROXY = Path(__file__).resolve().parent / "delay_proxy.py"


def sshd_unavailable() -> Optional[str]:
    return missing("sshd", "ssh", "ssh-keygen")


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
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.ALIAS, "-f", str(d / key)])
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
        sshd = which("sshd")
        assert sshd
        self.proc = subprocess.Popen(
            ending_with_us([sshd, "-D", "-e", "-f", str(d / "sshd_config")]),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        wait_for(self._listening, "sshd", 10, self.proc)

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
            kill(descendants(self.proc.pid))

    def __exit__(self, *exc) -> None:
        if self.proc is not None:
            self.drop_all()
            stop(self.proc)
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


def _fusermount() -> Optional[str]:
    return which("fusermount3") or which("fusermount")


def sshfs_unavailable() -> Optional[str]:
    reason = sshd_unavailable() or missing("sshfs")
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
        self.proc = subprocess.Popen(ending_with_us(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        wait_for(lambda: os.path.ismount(self.path), "sshfs", 20, self.proc)

    def drop(self) -> None:
        """Kills the mount's ssh client (and the delaying proxy, if any), as
        a link that goes down does: what is in flight fails, and so does
        everything after."""
        if self.config is not None:
            # sshfs forks its ssh twice, so it is found by the config file
            # only it was given; the proxy runs below it.
            clients = [p for p in running(str(self.config)) if self.proc is None or p != self.proc.pid]
            kill([p for c in clients for p in [c, *descendants(c)]])

    def __exit__(self, *exc) -> None:
        fm = _fusermount()
        if self.proc is not None:
            if mounted(self.path) and fm:
                if subprocess.run([fm, "-u", str(self.path)], capture_output=True, timeout=30).returncode:
                    subprocess.run([fm, "-uz", str(self.path)], capture_output=True, timeout=30)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.drop()
                stop(self.proc)
            if self.proc.stderr:
                self.proc.stderr.close()
            # Its ssh, reparented away from sshfs, ends when sshfs does.
            self.drop()
        if not mounted(self.path):
            shutil.rmtree(self.dir, ignore_errors=True)
