"""The mounted file systems of tests/mounts/, and the catalog on them.

Anything that reads a FUSE mount runs in a child with a time limit, so a
server that stops answering fails the test instead of hanging it."""

from __future__ import annotations

import ctypes
import json
import os
import random
import select
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import mounts
from native_driver import ONE_CPU
from support import UNPRIVILEGED, Link, child_ok, make_tree, random_tree, unsearchable

TESTS = Path(__file__).resolve().parent

needs_sshd = pytest.mark.skipif(bool(mounts.sshd_unavailable()), reason=str(mounts.sshd_unavailable()))
needs_ext4 = pytest.mark.skipif(bool(mounts.ext4_unavailable()), reason=str(mounts.ext4_unavailable()))


def child_json(code: str, timeout: float = 60, **kw):
    return json.loads(child_ok(code, cwd=TESTS, timeout=timeout, **kw))


# The listing as a child sees it: (relative path, kind, size) for every entry.
LISTING = """
import json, os, stat
root = {root!r}
out = []
for top, dirs, files in os.walk(root):
    for name in sorted(dirs + files):
        p = os.path.join(top, name)
        try:
            st = os.lstat(p)
        except FileNotFoundError:  # changed since it was listed
            continue
        kind = "l" if stat.S_ISLNK(st.st_mode) else "d" if stat.S_ISDIR(st.st_mode) else "f"
        out.append([os.path.relpath(p, root), kind, st.st_size if kind == "f" else 0])
print(json.dumps(sorted(out)))
"""

# The catalog and the reference walk of the same root, in one child.
SCAN_AND_REFERENCE = """
import json
from support import reference_scan, scan
got = scan({root!r})
want = reference_scan({root!r})
enc = lambda r: [r[0], [[n.decode("latin-1"), s] for n, s in r[1]]]
print(json.dumps([enc(got), enc(want)]))
"""


def listing(root) -> list:
    return child_json(LISTING.format(root=str(root)))


# --- sshd ------------------------------------------------------------------------


def _listening_addresses(port: int) -> set[str]:
    """Local addresses of the sockets listening on `port`, from /proc/net."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            local, state = line.split()[1], line.split()[3]
            addr, p = local.split(":")
            if state == "0A" and int(p, 16) == port:
                found.add(addr)
    return found


@needs_sshd
def test_sshd_listens_on_loopback_and_lets_in_its_key_only(tmp_path):
    with mounts.Sshd() as server:
        assert _listening_addresses(server.port) == {"0100007F"}  # 127.0.0.1, and nothing else
        ok = server.ssh("echo ok")
        assert (ok.returncode, ok.stdout) == (0, "ok\n"), ok.stderr
        # The same settings with another key are refused; no password is asked.
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "other")],
                       check=True, timeout=30)
        config = server.client_config().read_text().replace(str(server.dir / "client_key"),
                                                            str(tmp_path / "other"))
        (tmp_path / "config").write_text(config)
        refused = subprocess.run(["ssh", "-F", str(tmp_path / "config"), server.ALIAS, "echo ok"],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
        assert refused.returncode == 255 and "Permission denied" in refused.stderr
        proc, keys = server.proc, server.dir
    assert proc.returncode is not None
    assert not keys.exists()
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", server.port)) != 0


def test_delay_proxy_holds_each_chunk_and_keeps_every_byte():
    # An echo server behind the proxy: a round trip takes at least twice the
    # delay (only a lower bound is checked: the machine may be slower).
    delay = 0.1
    listener = socket.create_server(("127.0.0.1", 0))

    def echo():
        conn, _ = listener.accept()
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    threading.Thread(target=echo, daemon=True).start()
    payload = os.urandom(1 << 20)
    proxy = subprocess.Popen(
        [sys.executable, str(mounts.DELAY_PROXY), str(delay), str(listener.getsockname()[1])],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
    )
    try:
        start = time.monotonic()
        proxy.stdin.write(b"x")
        proxy.stdin.flush()
        assert select.select([proxy.stdout], [], [], 30)[0], "no echo within 30 s"
        assert proxy.stdout.read(1) == b"x"
        assert time.monotonic() - start >= 2 * delay
        out, _ = proxy.communicate(payload, timeout=30)
        assert out == payload
        assert proxy.returncode == 0
    finally:
        proxy.kill()
        proxy.wait()
        listener.close()


# --- sshfs ------------------------------------------------------------------------


# The sshd fixture (one server for the session, skipping where sshfs cannot
# run) is conftest's.


def _served(tmp_path: Path, seed: int) -> Path:
    make_tree(tmp_path / "served", {"outside.txt": "outside!"})
    make_tree(tmp_path / "served" / "root", random_tree(seed, files=300, dirs=30, links=40))
    return tmp_path / "served"


def _proxied(m: mounts.SshfsMount) -> bool:
    """Whether the mount's ssh talks through the delaying proxy."""
    below = [p for c in mounts.running(str(m.config)) for p in mounts.descendants(c)]
    return any(pid in below for pid in mounts.running(str(mounts.DELAY_PROXY)))


@pytest.mark.parametrize("delay", [0.0, 0.0005])
def test_sshfs_mount_serves_the_tree_and_leaves_nothing_behind(sshd, tmp_path, delay):
    served = _served(tmp_path, 1)
    with mounts.SshfsMount(sshd, served, delay=delay) as m:
        assert listing(m.path) == listing(served)
        assert _proxied(m) == bool(delay)
        proc, where = m.proc, m.dir
    assert proc.returncode is not None
    assert not where.exists()
    assert not mounts.running(str(m.config))


@pytest.mark.parametrize("delay", [0.0, 0.0005])
def test_dropped_sshfs_mount_fails_at_once(sshd, tmp_path, delay):
    served = _served(tmp_path, 2)
    with mounts.SshfsMount(sshd, served, delay=delay) as m:
        m.drop()
        out = child_json(f"""
            import json, os
            try:
                os.listdir({str(m.path / 'root')!r})
                print(json.dumps(0))
            except OSError as e:
                print(json.dumps(e.errno))
            """, timeout=20)
        assert out != 0
    assert not m.dir.exists()


def test_tree_churn_changes_only_its_own_names(tmp_path):
    served = _served(tmp_path, 3)
    before = listing(served)
    with mounts.TreeChurn(served, seed=3) as churn:
        while churn.changes < 200:
            time.sleep(0.01)
        during = listing(served)
    assert during != before
    # What the tree held before is all still there, unchanged.
    assert [e for e in listing(served) if e in before] == before


@pytest.mark.parametrize("options", [(), ("no_contain_symlinks",)], ids=["contain_symlinks", "all_symlinks"])
@pytest.mark.parametrize("seed", range(2))
def test_scan_of_sshfs_mount_is_the_reference_walk_of_it(sshd, tmp_path, options, seed):
    # Listing order is the server's: compare on the same mount. By default
    # sshfs refuses link targets holding ".." (EPERM), which cuts both walks.
    served = _served(tmp_path, seed)
    with mounts.SshfsMount(sshd, served, options=options) as m:
        got, want = child_json(SCAN_AND_REFERENCE.format(root=str(m.path / "root")))
    assert got == want
    if options:
        assert want[0] == 0 and len(want[1]) > 300


# --- ext4 images ------------------------------------------------------------------


class _Dirent(ctypes.Structure):
    _fields_ = [("d_ino", ctypes.c_uint64), ("d_off", ctypes.c_int64), ("d_reclen", ctypes.c_ushort),
                ("d_type", ctypes.c_ubyte), ("d_name", ctypes.c_char * 256)]


def _listing_types(path: Path) -> dict[bytes, int]:
    """d_type of every entry as readdir gives it (os.scandir hides it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.opendir.restype = ctypes.c_void_p
    libc.readdir.argtypes = libc.closedir.argtypes = [ctypes.c_void_p]
    libc.readdir.restype = ctypes.POINTER(_Dirent)
    d = libc.opendir(os.fsencode(path))
    assert d, os.strerror(ctypes.get_errno())
    out = {}
    try:
        while e := libc.readdir(d):
            out[e.contents.d_name] = e.contents.d_type
    finally:
        libc.closedir(d)
    return out


DT_UNKNOWN, DT_DIR, DT_REG, DT_LNK = 0, 4, 8, 10


@needs_ext4
@pytest.mark.parametrize("filetype", [False, True], ids=["no_types", "types"])
def test_ext4_image_holds_a_copy_and_withholds_types_without_filetype(tmp_path, filetype):
    make_tree(tmp_path / "src", {"d": {"f": "12345"}, "g": "", "l": Link("d/f")})
    with mounts.Ext4Image(tmp_path / "src", filetype=filetype) as img:
        assert [e for e in listing(img.path) if not e[0].startswith("lost+found")] == listing(tmp_path / "src")
        types = {k: v for k, v in _listing_types(img.path).items() if k not in (b".", b"..", b"lost+found")}
        want = {b"d": DT_DIR, b"g": DT_REG, b"l": DT_LNK} if filetype else dict.fromkeys(types, DT_UNKNOWN)
        assert types == want
        image, where = img.image, img.path
    assert not mounts.mounted(where)
    assert not image.exists()
    assert str(image) not in subprocess.run(["losetup", "-a"], capture_output=True, text=True, timeout=30).stdout


@needs_ext4
@pytest.mark.parametrize("filetype", [False, True], ids=["no_types", "types"])
@pytest.mark.parametrize("seed", range(2))
def test_scan_of_ext4_image_is_the_reference_walk_of_it(tmp_path, filetype, seed):
    def fill(root: Path) -> None:
        make_tree(root, {"outside.txt": "outside!"})
        make_tree(root / "root", random_tree(seed, files=600, dirs=50, links=60, loops=seed))

    with mounts.Ext4Image(fill=fill, filetype=filetype, size_mb=32) as img:
        got, want = child_json(SCAN_AND_REFERENCE.format(root=str(img.path / "root")))
    assert got == want
    # The second tree holds a link loop: a -3, cut where the listing puts it.
    assert want[0] == (-3 if seed else 0)
    assert seed or len(want[1]) > 600


# The catalog of a root as JSON, from a child run under `prefix`.
SCAN_ONLY = """
import json
from support import scan
code, records = scan({root!r})
print(json.dumps([code, [[n.decode("latin-1"), s] for n, s in records]]))
"""


@pytest.fixture(scope="module")
def no_type_image(tmp_path_factory):
    """An ext4 image without entry types holding random trees: wide ones,
    whose types the helpers find, narrow ones the walk queries itself, some
    with link loops."""
    if mounts.ext4_unavailable():
        pytest.skip(str(mounts.ext4_unavailable()))

    def fill(base: Path) -> None:
        make_tree(base, {"outside.txt": "outside!"})
        for seed in range(6):
            make_tree(base / f"root{seed}", random_tree(
                60 + seed, files=1500, dirs=4 if seed % 2 else 60, links=80, loops=seed // 4))

    with mounts.Ext4Image(fill=fill, filetype=False, size_mb=96) as img:
        yield img.path


@pytest.mark.parametrize("seed", range(6))
def test_no_type_image_scans_as_the_reference_and_the_one_core_walk(no_type_image, seed):
    root = no_type_image / f"root{seed}"
    got, want = child_json(SCAN_AND_REFERENCE.format(root=str(root)))
    assert got == want
    assert want[0] == (-3 if seed >= 4 else 0)
    assert child_json(SCAN_ONLY.format(root=str(root)), prefix=ONE_CPU) == got


@pytest.mark.parametrize("seed", range(4))
def test_no_type_image_with_unsearchable_directories_cuts_as_the_one_core_walk(no_type_image, seed):
    # Directories that may be listed but not searched: every entry's status
    # query fails there, whether the walk or a helper makes it.
    root = no_type_image / f"root{seed}"
    rng = random.Random(seed)
    dirs = sorted(p for p in root.rglob("d*") if p.is_dir() and not p.is_symlink())
    locked = rng.sample(dirs, k=min(len(dirs), 1 + seed % 2))
    with unsearchable(locked):
        parallel, one_core = [child_json(SCAN_ONLY.format(root=str(root)), prefix=(*prefix, *UNPRIVILEGED))
                              for prefix in ((), ONE_CPU)]
    assert parallel == one_core
    assert parallel[0] == -3
