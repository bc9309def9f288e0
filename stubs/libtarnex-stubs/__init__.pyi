"""Python bindings for libtarnex file metadata analyzer"""

from typing import Final

__doc__: Final[str]

def populate_data(arg0: str | bytes | bytearray | None, /) -> int:
    """Scan directory and load metadata"""

def get_file_count() -> int:
    """Return number of loaded files"""

def get_total_bytes() -> int:
    """Return total byte size of loaded files"""

def sort_file_on_byte() -> None:
    """Sort files by size(Ascending)"""

def sort_file_on_name() -> None:
    """Sort files by name(a-z)"""

def search_file(arg0: str | bytes | bytearray | None, /) -> int:
    """Search a file by name"""

def max_file() -> int:
    """Return largest file(based on size)"""

def line_count(arg0: str | bytes | bytearray | None, /) -> int:
    """Count lines in a file"""

def get_file_name(arg0: int, /) -> str:
    """Returns the name of the file"""

def get_file_size(arg0: int, /) -> int:
    """Returns the size of the file"""

def get_files() -> list[str]:
    """Returns a list of scanned files"""
