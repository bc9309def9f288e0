from pathlib import Path

import pytest

from support import make_tree


@pytest.fixture
def tree(tmp_path: Path):
    """Builds a tree literal under tmp_path/root and returns its path."""

    def build(spec: dict, name: str = "root") -> Path:
        make_tree(tmp_path / name, spec)
        return tmp_path / name

    return build


def pytest_report_header(config):
    import libtarnex

    return f"libtarnex: {libtarnex.__file__}"
