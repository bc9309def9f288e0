"""Every SIMD newline-counting kernel agrees with a plain count, and the one
line_count runs is the fastest the CPU offers: with the development compiler,
with the release wheel's, and on CPUs emulated with and without AVX2."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SOURCE = HERE / "native" / "count_kernels.cpp"


def build(compiler: list[str], exe: Path, *flags: str, env: dict | None = None) -> Path:
    subprocess.run([*compiler, "-std=c++17", "-O2", *flags, "-o", str(exe), str(SOURCE)],
                   check=True, capture_output=True, text=True, env=env, timeout=600)
    return exe


def run(argv: list[str]) -> list[str]:
    # Without the sanitizer runtime a sanitizer run preloads: the programs
    # bring their own, and qemu must not have one at all.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.split()
    assert lines[-1] == "ok", proc.stdout
    return lines


def kernel_for_this_cpu() -> str:
    with open("/proc/cpuinfo") as f:
        flags = next((line for line in f if line.startswith("flags")), "").split()
    return "avx2" if "avx2" in flags else "sse2"


def gxx() -> list[str]:
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    return [compiler]


@pytest.fixture(scope="module")
def plain_build(tmp_path_factory) -> Path:
    return build(gxx(), tmp_path_factory.mktemp("kernels") / "count_kernels")


def test_all_kernels_agree_with_std_count(tmp_path):
    exe = build(gxx(), tmp_path / "count_kernels", "-fsanitize=address,undefined")
    assert run([str(exe)])[:2] == ["kernel", kernel_for_this_cpu()]


def test_the_release_compiler_picks_the_kernel_this_cpu_runs(tmp_path):
    # The wheel is built with zig's clang, whose runtime once answered every
    # CPU feature query with no: the fast kernel never shipped.
    python = ROOT / ".venv" / "bin" / "python"
    probe = subprocess.run([str(python), "-c", "import ziglang"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("zig's compiler is not installed in .venv (make dist installs it)")
    env = {**os.environ, "ZIG_PYTHON": str(python)}
    exe = build([str(ROOT / "tools" / "manylinux-c++")], tmp_path / "count_kernels", env=env)
    assert run([str(exe)])[:2] == ["kernel", kernel_for_this_cpu()]


@pytest.mark.parametrize(
    "cpu,kernel", [("Nehalem", "sse2"), ("qemu64", "sse2"), ("Haswell", "avx2"), ("max", "avx2")]
)
def test_kernel_choice_on_emulated_cpus(plain_build, cpu, kernel):
    qemu = shutil.which("qemu-x86_64")
    if qemu is None or os.uname().machine != "x86_64":
        pytest.skip("no qemu-user for x86_64 (Debian's qemu-user)")
    assert run([qemu, "-cpu", cpu, str(plain_build)])[:2] == ["kernel", kernel]
