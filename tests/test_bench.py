"""The benchmark still runs end to end (at a tiny size; its figures are not judged here)."""

from __future__ import annotations

import importlib.util
import json
import shutil
import subprocess
import sys
from pathlib import Path

import mounts

BENCH = Path(__file__).resolve().parent.parent / "bench" / "bench.py"


def bench_module(name: str):
    """One of the benchmark's own modules, loaded from bench/ by its file."""
    found = importlib.util.spec_from_file_location(name, BENCH.parent / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_benchmark_smoke_run(tmp_path):
    bench = subprocess.Popen(
        [sys.executable, str(BENCH), "--tiny", "--no-chart", "--no-usr", "--large",
         "--work", str(tmp_path / "work"), "--out", str(tmp_path / "out")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        out, err = bench.communicate(timeout=600)
    finally:
        # Timed out or interrupted: its servers and mounts end with it (they
        # get SIGTERM as it dies, and sshfs unmounts itself).
        if bench.poll() is None:
            bench.kill()
            bench.communicate()
    assert bench.returncode == 0, out + err
    table = (tmp_path / "out" / "results.md").read_text()
    for figure in ("scan / find (synthetic)", "scan / Python walk (synthetic)",
                   "cost per file, 20k files / 2k files |", "cost per file, 20k files / 2k files (find)",
                   "line_count / wc -l", "line_count / Python 1 MiB reads", "sort_file_on_name",
                   "sort_file_on_byte", "get_files", "search_file / dict lookup in a function, own keys",
                   "search_file / dict lookup in a function, fresh str",
                   "memory per file / Python list + dict (synthetic)",
                   "memory per file / Python list + dict (20k files)",
                   "scan of names solved against an unkeyed hash / ordinary names (2,000)",
                   "cold scans skipped: --no-usr given"):
        assert figure in table
    # The walk order is chosen only where a directory lists newest first.
    assert ("sort_file_on_name, walk order against median of three / shuffled (2,000)" in table
            or "sort against median of three skipped" in table)
    # A peer that is missing is reported, not fatal.
    peers = {
        "scan / scandir-rs collecting names and sizes (synthetic)":
            (importlib.util.find_spec("scandir_rs") is not None, "scandir-rs cannot be imported"),
        "scan / fd with a stat per file (synthetic)":
            (bool(shutil.which("fdfind") or shutil.which("fd")), "fd is not installed"),
    }
    for figure, (present, note) in peers.items():
        assert (figure if present else note) in table
    # So is a file system that cannot be mounted here.
    mounted = {
        "scan / find (sshfs over loopback)": mounts.sshfs_unavailable(),
        "scan / find (sshfs, 1 ms round trip)": mounts.sshfs_unavailable(),
        "scan / find (ext4 without types, synthetic)": mounts.ext4_unavailable(),
        "scan / find (ext4 with types, synthetic)": mounts.ext4_unavailable(),
    }
    for figure, refusal in mounted.items():
        assert (f"skipped: {refusal}" if refusal else figure) in table
    assert "| scan of a local synthetic tree of 20k files, warm |" in table
    # Scaling with cores, pinned, and the traced schedule with its replays.
    assert "| synthetic tree, ms (medians of 1 interleaved runs) | 1 core |" in table
    assert (out := tmp_path / "out" / "scaling.md").exists() and "speedup 1 →" in out.read_text()
    assert ("| traced scan | workers (= cores) |" in table if shutil.which("g++")
            else "traces skipped" in table)
    assert ("memory per file, 64 workers (catalog driver) / Python list + dict (synthetic)" in table
            if shutil.which("g++") else "memory at forced numbers of workers skipped" in table)
    for figure in ("| a scan of the synthetic tree |", "| a line count of the text file |",
                   "scan beside a thread busy in Python / alone (synthetic)",
                   "scan with a progress callback / without (synthetic)"):
        assert figure in table
    assert (f"ticking beside a scan of sshfs skipped: {refusal}" if (refusal := mounts.sshfs_unavailable())
            else "| a scan of sshfs at a 1 ms round trip |") in table
    # Where the threads' system calls can be read, the sampling finds
    # sshfs's request threads during our scan: a table of none would say
    # nothing of whether sshfs is the limit.
    if not mounts.sshfs_unavailable():
        for label in ("sshfs over loopback", "sshfs, 1 ms round trip"):
            if f"sampling of sshfs's request threads ({label}) skipped:" in table:
                continue
            busy = table.split(f"| sshfs's request threads ({label}): one scan each, sampled |")[1]
            row = next(line for line in busy.splitlines() if line.startswith("| libtarnex |"))
            assert int(row.split("|")[3]) > 0, row
    refusal = mounts.sshfs_unavailable()
    for figure in ("| scan of sshfs at a 1 ms round trip, 200 files |",
                   "| line_count of a 1 MiB file on sshfs at a 1 ms round trip |"):
        assert (f"interrupting calls on sshfs skipped: {refusal}" if refusal else figure) in table


def test_readme_tables_are_made_from_the_latest_results():
    table = bench_module("readme_table")
    results = json.loads((BENCH.parent / "results" / "results.json").read_text())
    full = (BENCH.parent / "results" / "results.md").read_text().strip()
    for path, made in ((BENCH.parent.parent / "README.md", table.short_table(results)),
                       (BENCH.parent / "README.md", full)):
        text = path.read_text()
        assert table.between_markers(text, made) == text, path
    assert "goal" not in table.short_table(results)


def test_cold_scans_report_what_they_asked_of_the_device(tmp_path):
    diskbusy = bench_module("diskbusy")
    # /proc is on no block device: no statistics, no table.
    assert diskbusy.stat_path("/proc") is None
    assert diskbusy.read(None) == []
    # The fields of a device's stat file: reads, merged, sectors, ms
    # reading, the same four for writes, in flight, ms busy, ms in queue.
    device = tmp_path / "vda" / "stat"
    device.parent.mkdir()

    def stat(reads, sectors, read_ms, writes, busy_ms, queue_ms):
        device.write_text(f"{reads} 0 {sectors} {read_ms} {writes} 0 0 0 0 {busy_ms} {queue_ms}\n")
        return diskbusy.read(device)

    runs = {"ours": [(0.200, stat(10, 0, 0, 0, 100, 0), stat(1010, 2_000_000, 500, 3, 280, 720)),
                     (0.300, stat(0, 0, 0, 0, 0, 0), stat(3000, 6_000_000, 3000, 1, 150, 450))],
            "none": []}
    lines = diskbusy.table("/usr", device, runs).splitlines()
    assert lines[0].startswith("| cold scan of /usr, device vda (medians) |")
    # Medians of the two runs: 1,000 and 3,000 reads; 1,024 and 3,072 MB;
    # 0.5 and 1 ms a read; 3 and 1 writes; 180 and 150 ms busy, which is
    # 0.9 and 0.5 of 0.2 and 0.3 s; 4 and 3 requests in flight.
    assert lines[2] == "| ours | 250 | 2,000 | 2048 | 0.75 | 2 | 165 | 0.70 | 3.5 |"
    assert len(lines) == 3


def test_fuse_sampling_tells_a_thread_waiting_for_a_request_from_a_busy_one():
    fusebusy = bench_module("fusebusy")
    waits, refusal = fusebusy.wait_calls()
    # This machine shows threads' calls: read's and splice's are learnt.
    assert refusal is None and len(waits) == 2
    read = next(iter(waits))
    fuse = {5}
    cases = [
        (("R", ["running"]), "busy"),
        (("S", [str(read), "0x5", "0x0"]), "waiting"),
        (("S", [str(read), "0x9", "0x0"]), "reader"),
        (("S", ["202", "0x7f00", "0x80"]), "busy"),   # a futex: a reply awaited
        (("D", ["-1", "0x7ffc", "0x4011"]), "busy"),  # blocked outside a call
        (("S", None), "unknown"),
        (("S", ["garbage"]), "unknown"),
    ]
    for (state, call), want in cases:
        assert fusebusy.classify(state, call, fuse.__contains__, waits) == want, (state, call)
