import json
import shutil
import subprocess
from pathlib import Path

import pytest

import leftovers
import mounts
from native_driver import SANITIZER, build_driver
from support import child_ok, make_tree

TESTS = Path(__file__).resolve().parent


@pytest.fixture
def tree(tmp_path: Path):
    """Builds a tree literal under tmp_path/root and returns its path."""

    def build(spec: dict, name: str = "root") -> Path:
        make_tree(tmp_path / name, spec)
        return tmp_path / name

    return build


@pytest.fixture(scope="session")
def driver(tmp_path_factory) -> Path:
    """The catalog driver, built with the sanitizers."""
    exe = build_driver(tmp_path_factory.mktemp("native"), f"-fsanitize={SANITIZER}",
                       "-fno-omit-frame-pointer", "-fno-sanitize-recover=all")
    assert exe.name == "driver", f"driver did not build:\n{exe}"
    return exe


# --- nothing a test starts outlives the run ----------------------------------

_mounts_before: set[str] = set()


def _controller(config) -> bool:
    return not hasattr(config, "workerinput")  # an xdist worker has it


def pytest_configure(config):
    if _controller(config):
        leftovers.adopt_orphans()
        _mounts_before.update(leftovers.mounts(leftovers.default_roots()))


@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_sessionfinish(session, exitstatus):
    # Within the other implementations: after xdist has ended its workers,
    # before the summary is written.
    result = yield
    if _controller(session.config):
        roots = [*leftovers.default_roots(), session.config._tmp_path_factory.getbasetemp()]
        left = leftovers.collect(_mounts_before, roots)
        if left:
            reporter = session.config.pluginmanager.get_plugin("terminalreporter")
            message = "left running by the tests, now stopped:\n  " + "\n  ".join(left)
            if reporter:
                reporter.write_line("")
                reporter.write_line(message, red=True)
            session.exitstatus = pytest.ExitCode.TESTS_FAILED
    return result


def pytest_report_header(config):
    import libtarnex

    return f"libtarnex: {libtarnex.__file__}"


@pytest.fixture(scope="session")
def slow_calls(tmp_path_factory) -> str:
    """tests/native/slow_calls.c built, for preloading into a child (see
    support.preloading) whose system calls it slows."""
    cc = shutil.which("gcc") or shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler for the slowing library")
    out = tmp_path_factory.mktemp("slow") / "slow_calls.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(out),
                    str(TESTS / "native" / "slow_calls.c"), "-ldl"], check=True)
    return str(out)


# --- one sshd for the session, and an sshfs mount's served tree for calls stopped on it ---


@pytest.fixture(scope="session")
def sshd():
    reason = mounts.sshfs_unavailable()
    if reason:
        pytest.skip(reason)
    with mounts.Sshd() as server:
        yield server


@pytest.fixture(scope="session")
def served(tmp_path_factory) -> Path:
    """8,000 directories of two files under root/, and a 1 GiB file big:
    scanned or read through a mount at a 10 ms round trip, each takes well
    over twenty seconds."""
    base = tmp_path_factory.mktemp("served")
    make_tree(base / "root", {f"d{i}": {f"e{j}": {"f0": "", "f1": "1"} for j in range(100)}
                              for i in range(80)})
    with open(base / "big", "wb") as f:
        f.truncate(1 << 30)
    return base


@pytest.fixture(scope="session")
def served_reference(sshd, served) -> list[tuple[bytes, int]]:
    """The reference walk of served/root as a mount lists it (the server's
    order, the same on every mount of it), on a mount of its own."""
    with mounts.SshfsMount(sshd, served) as m:
        out = child_ok(f"""
            import json
            from support import reference_scan
            code, records = reference_scan({str(m.path / "root")!r})
            print(json.dumps([code, [[n.hex(), s] for n, s in records]]))
            """, cwd=TESTS, timeout=300)
    code, records = json.loads(out)
    assert code == 0
    return [(bytes.fromhex(n), s) for n, s in records]
