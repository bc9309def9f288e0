"""Loop-mounted ext4 images, with or without entry types in their listings."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Callable, Optional, Union

from .processes import missing, mounted, run


def ext4_unavailable() -> Optional[str]:
    reason = missing("mkfs.ext4", "mount", "umount")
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
        # Inode tables and journal written now, not by a kernel thread
        # while the image is being measured.
        cmd = ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
        if not self.filetype:
            cmd += ["-O", "^filetype"]
        if inodes:
            cmd += ["-N", str(inodes)]
        run(cmd + [str(self.image)])
        self.path.mkdir()
        run(["mount", "-o", "loop", str(self.image), str(self.path)])
        self.mounted = True
        if isinstance(self.fill, (str, Path)):
            run(["cp", "-a", "--", os.path.join(os.fspath(self.fill), "."), str(self.path)], timeout=1800)
        elif self.fill is not None:
            self.fill(self.path)
        os.sync()

    def __exit__(self, *exc) -> None:
        if self.mounted:
            if subprocess.run(["umount", str(self.path)], capture_output=True, timeout=60).returncode:
                subprocess.run(["umount", "-l", str(self.path)], capture_output=True, timeout=60)
            self.mounted = mounted(self.path)
        if not self.mounted:
            shutil.rmtree(self.dir, ignore_errors=True)
