"""Python bindings for libtarnex file metadata analyzer"""

from collections.abc import Callable
from os import PathLike
from typing import SupportsIndex, TypeAlias

# Calls run one at a time: a call from another thread waits for the one
# running. populate_data and line_count let other threads run meanwhile. A
# call made on the same thread while one runs (from a signal handler, a
# progress callback or a finalizer) raises RuntimeError naming the call in
# progress.

# Text goes to the catalog as bytes: a str as UTF-8, bytes and bytearray as
# they are. A path may also be any os.PathLike, taken as os.fspath gives it.
_Text: TypeAlias = str | bytes | bytearray
_Path: TypeAlias = _Text | PathLike[str] | PathLike[bytes]

def populate_data(
    path: _Path | None, /, *, progress: Callable[[int, int], object] | None = None
) -> int:
    """Scan directory and load metadata

    Replaces the catalog with the regular files below `path`. Returns 0;
    -1 root not found (or None); -2 root not a directory; -3 file system
    error during the walk; -4 other failure (memory). A signal handler that
    raises during the scan (KeyboardInterrupt, a timeout's exception) stops
    it and its exception is raised here, the catalog left as after -3.

    `progress`, when given, is called on the calling thread as
    progress(files, total_bytes) about every 0.1 s while the scan runs, and
    once more when it returns a code, with get_file_count() and
    get_total_bytes(). An exception it raises stops the scan as a signal
    handler's does.
    """

def get_file_count() -> int:
    """Return number of loaded files"""

def get_total_bytes() -> int:
    """Return total byte size of loaded files

    The exact sum of the catalog's sizes, 0 when it is empty.
    """

def sort_file_on_byte() -> None:
    """Sort files by size(Ascending)"""

def sort_file_on_name() -> None:
    """Sort files by name(a-z)

    In unsigned byte order of the names.
    """

def search_file(name: _Text | None, /) -> int:
    """Search a file by name

    Returns the size recorded for exactly this name by the latest scan that
    met it, or -3 when no scan did (or `name` is None).
    """

def max_file() -> int:
    """Return largest file(based on size)

    Returns the largest size in the catalog, or -1 when it is empty.
    """

def line_count(path: _Path | None, /) -> int:
    """Count lines in a file

    Returns the number of newline bytes, plus one for an unterminated last
    line, or -1 when the file cannot be read (or `path` is None). A signal
    handler that raises during the count stops it and its exception is
    raised here.
    """

def get_file_name(index: SupportsIndex, /) -> str:
    """Returns the name of the file

    The name at position `index`, 0 to get_file_count() - 1; IndexError
    outside that range, UnicodeDecodeError when the name is not UTF-8.
    """

def get_file_size(index: SupportsIndex, /) -> int:
    """Returns the size of the file

    The size at position `index`, 0 to get_file_count() - 1; IndexError
    outside that range.
    """

def get_files() -> list[str]:
    """Returns a list of scanned files

    A new list of every name, in catalog order; UnicodeDecodeError when a
    name is not UTF-8.
    """
