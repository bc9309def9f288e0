"""A short report on a directory tree, made with libtarnex.

Usage: python examples/report.py [DIR]   (default: this Python's standard library)
"""

from __future__ import annotations

import os
import sys
import sysconfig
import time

import libtarnex

CODES = {-1: "not found", -2: "not a directory", -3: "file system error", -4: "out of memory"}


def human(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError


def main() -> int:
    root = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    start = time.perf_counter()
    code = libtarnex.populate_data(root)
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
    top = [(libtarnex.get_file_size(i), i) for i in range(max(0, count - 10), count)][::-1]
    if top:
        print("\nTen largest files:")
        for size, i in top:
            name = _name(i)
            print(f"  {human(size):>10}  {name if name is not None else '(name not UTF-8)'}")

    # The line count of one text file from the tree: the largest one.
    for i in range(count - 1, -1, -1):
        name = _name(i)
        if name is not None and name.endswith((".py", ".txt", ".md")) and not name.startswith(".."):
            path = os.path.join(root, name)
            print(f"\nLines in {name}: {libtarnex.line_count(path):,}")
            break
    return 0


def _name(i: int) -> str | None:
    """The name at position i, or None when its bytes are not UTF-8."""
    try:
        return libtarnex.get_file_name(i)
    except UnicodeDecodeError:
        return None


if __name__ == "__main__":
    sys.exit(main())
