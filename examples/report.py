"""A short report on a directory tree, made with libtarnex.

Usage: python examples/report.py [DIR]   (default: this Python's standard library)
"""

from __future__ import annotations

import signal
import sys
import sysconfig
import time
from collections import Counter
from pathlib import Path

import libtarnex

CODES = {-1: "not found", -2: "not a directory", -3: "file system error", -4: "out of memory"}


def human(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError


def scan(root: str) -> int:
    """populate_data, with a live line on a terminal's stderr for a scan
    that takes more than half a second."""
    if not sys.stderr.isatty():
        return libtarnex.populate_data(root)
    start = time.perf_counter()
    shown = False

    def progress(files: int, total: int) -> None:
        nonlocal shown
        elapsed = time.perf_counter() - start
        if elapsed >= 0.5:
            sys.stderr.write(f"\r\033[K  {files:,} files, {human(total)}, "
                             f"{files / elapsed:,.0f} files/s")
            sys.stderr.flush()
            shown = True

    try:
        return libtarnex.populate_data(root, progress=progress)
    finally:
        if shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def main() -> int:
    # A reader that stops early (head, less) ends the report quietly, as it
    # does any Unix tool, rather than in a BrokenPipeError traceback.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    root = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    start = time.perf_counter()
    code = scan(root)
    elapsed = time.perf_counter() - start
    if code != 0:
        print(f"scan of {root} failed: {code} ({CODES.get(code, 'unknown')})", file=sys.stderr)
        if code not in (-3, -4):
            return 1

    count = libtarnex.get_file_count()
    total = libtarnex.get_total_bytes()
    print(f"Scanned {root} in {elapsed * 1000:.1f} ms")
    print(f"  files:       {count:,}")
    print(f"  total size:  {total:,} bytes ({human(total)})")
    largest = libtarnex.max_file()
    print(f"  largest:     {largest:,} bytes ({human(largest)})" if largest >= 0 else "  largest:     -")

    libtarnex.sort_file_on_byte()
    names = _names(count)
    # A file reached through links is recorded once per name it was met
    # under, always with its own path: list it once, with that number.
    met = Counter(names)
    if len(met) < count:
        print(f"  distinct:    {len(met):,} (the other records are links to these)")
    top: dict[str | bytes, int] = {}  # name: size, largest first
    for i in range(count - 1, -1, -1):
        if len(top) == 10:
            break
        top.setdefault(names[i], libtarnex.get_file_size(i))
    if top:
        print("\nTen largest files:")
        for name, size in top.items():
            note = f"  (met under {met[name]} names)" if met[name] > 1 else ""
            print(f"  {human(size):>10}  {_shown(name)}{note}")

    # The line count of one text file from the tree: the largest one.
    for name in reversed(names):
        if isinstance(name, str) and name.endswith((".py", ".txt", ".md")) and not name.startswith(".."):
            print(f"\nLines in {name}: {libtarnex.line_count(Path(root) / name):,}")
            break
    return 0


def _names(count: int) -> list[str | bytes]:
    """Every name in catalog order; the raw bytes of those that are not UTF-8."""
    try:
        return list(libtarnex.get_files())
    except UnicodeDecodeError:
        pass
    names: list[str | bytes] = []
    for i in range(count):
        try:
            names.append(libtarnex.get_file_name(i))
        except UnicodeDecodeError as e:
            names.append(e.object)
    return names


def _shown(name: str | bytes) -> str:
    return name if isinstance(name, str) else name.decode(errors="backslashreplace")


if __name__ == "__main__":
    sys.exit(main())
