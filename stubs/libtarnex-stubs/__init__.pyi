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

__version__: str

def populate_data(
    path: _Path | None, /, *, progress: Callable[[int, int], object] | None = None
) -> int:
    """Scan directory and load metadata

    Replaces the catalog with the regular files below `path`, in walk
    order: depth first, each directory's entries in the order the file
    system lists them. Returns 0 when the walk ended; -1 `path` not found
    (or None); -2 `path` not a directory; -3 a file system error stopped
    the walk (a symbolic-link loop, a file removed during the scan, a
    mount gone away), the catalog keeping the files found before it; -4
    another failure (out of memory), the catalog keeping the files found.
    A directory that may not be listed, the root included, is left out
    and the scan still returns 0.

    A signal handler that raises during the scan (KeyboardInterrupt, a
    timeout's exception) stops it, and its exception is raised here, the
    catalog left as after -3.

    `progress`, when given, is called on the calling thread as
    progress(files, total_bytes) while the scan runs, each time at least
    0.1 s after the scan began or the last call returned, and once more
    when the scan returns a code, with get_file_count() and
    get_total_bytes(), however soon after the last. An exception it raises
    stops the scan as a signal handler's does.
    """

def get_file_count() -> int:
    """Return number of loaded files

    The number of files in the catalog, 0 before any scan.
    """

def get_total_bytes() -> int:
    """Return total byte size of loaded files

    The exact sum of the catalog's sizes, 0 when it is empty.
    """

def sort_file_on_byte() -> None:
    """Sort files by size(Ascending)

    In place, smallest first; positions and get_files() follow the new
    order until the next sort or scan.
    """

def sort_file_on_name() -> None:
    """Sort files by name(a-z)

    In place, in unsigned byte order of the names (so "B" before "a").
    """

def search_file(name: _Text | None, /) -> int:
    """Search a file by name

    Returns the size recorded for exactly this name (a path below the
    root, as get_file_name gives it) by the latest scan that met it, or -3
    when no scan did (or `name` is None). Names from every earlier scan of
    the process are found too. A link to a file is recorded under its
    target's path, not its own.
    """

def max_file() -> int:
    """Return largest file(based on size)

    Returns the largest size in the catalog, in bytes (a size, not a
    name), or -1 when it is empty.
    """

def line_count(path: _Path | None, /) -> int:
    """Count lines in a file

    Returns the number of newline bytes, plus one for an unterminated last
    line (0 for an empty file), or -1 when the file cannot be opened and
    read to its end (missing, a directory, a read error) or `path` is None.
    A signal handler that raises during the count stops it and its
    exception is raised here.
    """

def get_file_name(index: SupportsIndex, /) -> str:
    """Returns the name of the file

    The name at position `index`, 0 to get_file_count() - 1; IndexError
    outside that range (a negative position does not count from the end);
    TypeError for a position that is not an integer or does not fit a C
    int; UnicodeDecodeError when the name is not UTF-8, its .object
    holding the name's bytes.
    """

def get_file_size(index: SupportsIndex, /) -> int:
    """Returns the size of the file

    The size in bytes at position `index`, 0 to get_file_count() - 1;
    IndexError outside that range; TypeError as for get_file_name.
    """

def get_files() -> list[str]:
    """Returns a list of scanned files

    A new list of every name, in catalog order (walk order, or the last
    sort's); UnicodeDecodeError when a name is not UTF-8.
    """
