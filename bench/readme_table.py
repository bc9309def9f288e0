"""Puts the latest results where readers look for them: the full table, with
the benchmark's goals, into bench/README.md; a short table of what a user
decides by, with no goals, into README.md; and the chart of that short table.

Each table goes between its file's bench-table markers. Run by `make bench`;
`--no-chart` leaves the chart as it is.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from report import _seconds, chart_of  # noqa: E402

RESULTS = ROOT / "bench" / "results"
START, END = "<!-- bench-table -->", "<!-- /bench-table -->"

# The figures a user decides by, as the short table names them: what is
# done, and what it is compared with. A figure the run left out is left out.
USER_FIGURES = {
    "scan / find (/usr)": ("scan /usr, warm", "GNU `find`"),
    "scan / fd with a stat per file (/usr)": ("scan /usr, warm", "`fd` (with a size filter, so it measures every file)"),
    "scan / scandir-rs collecting names and sizes (/usr)": ("scan /usr, warm", "scandir-rs, collecting names and sizes"),
    "scan / Python walk (/usr)": ("scan /usr, warm", "an `os.scandir` walk in Python"),
    "scan / find, cold (/usr)": ("scan /usr, cold (nothing cached in memory)", "GNU `find`"),
    "scan / scandir-rs collecting names and sizes, cold (/usr)": ("scan /usr, cold (nothing cached in memory)", "scandir-rs"),
    "scan / Python walk (synthetic)": ("scan a synthetic tree of {files} files", "an `os.scandir` walk in Python"),
    "scan / scandir-rs collecting names and sizes (sshfs, 1 ms round trip)": ("scan 16,000 files over sshfs, 1 ms round trip", "scandir-rs"),
    "scan / Python walk (sshfs, 1 ms round trip)": ("scan 16,000 files over sshfs, 1 ms round trip", "an `os.scandir` walk in Python"),
    "line_count / wc -l": ("count the lines of a {text_mib} MiB file", "`wc -l`"),
    "line_count / Python 1 MiB reads": ("count the lines of a {text_mib} MiB file", "Python: 1 MiB reads and `bytes.count`"),
    "sort_file_on_name / sorted()": ("sort {files} names", "`sorted()` of (name, size) tuples"),
    "search_file / dict lookup in a function, fresh str (per call)": ("look a name up, a new `str` (as read from a file)", "a `dict` lookup in a Python function"),
    "search_file / dict lookup in a function, own keys (per call)": ("look a name up, the `dict`'s own key objects", "a `dict` lookup in a Python function"),
    "memory per file / Python list + dict (/usr)": ("memory per file held, /usr", "a Python list of (name, size) plus a dict"),
}


def _named(results: dict) -> list[tuple[str, str, dict]]:
    """(task, compared with, row) for each user figure the run has."""
    rows = {r["figure"]: r for r in results["rows"]}
    size = {"files": f"{results['files']:,}", "text_mib": results["text_mib"]}
    return [(task.format(**size), peer, rows[figure])
            for figure, (task, peer) in USER_FIGURES.items() if figure in rows]


def short_table(results: dict) -> str:
    lines = [
        f"Measured on {results['machine']} (a shared virtual machine: a ratio moves by up to "
        "about 15% from run to run). Ratio = libtarnex's time (or memory) divided by the "
        "other's: below 1, libtarnex is faster (or smaller); 0.25 is four times as fast.",
        "",
        "| task | compared with | libtarnex | the other | ratio |",
        "|---|---|---:|---:|---:|",
    ]
    for task, peer, r in _named(results):
        fmt = (lambda v: f"{v:.0f} B") if r["unit"] == "bytes" else _seconds
        lines.append(f"| {task} | {peer} | {fmt(r['libtarnex'])} | {fmt(r['peer'])} | "
                     f"{r['ratio']:.2f} |")
    return "\n".join(lines)


def between_markers(text: str, table: str) -> str:
    head, rest = text.split(START, 1)
    _, tail = rest.split(END, 1)
    return f"{head}{START}\n{table}\n{END}{tail}"


def main(chart: bool) -> None:
    results = json.loads((RESULTS / "results.json").read_text())
    full = (RESULTS / "results.md").read_text().strip()
    for path, table in ((ROOT / "bench" / "README.md", full),
                        (ROOT / "README.md", short_table(results))):
        path.write_text(between_markers(path.read_text(), table))
    if chart:
        rows = [{**r, "figure": f"{task} / {peer}".replace("`", "")}
                for task, peer, r in _named(results)]
        chart_of(rows, RESULTS / "speed.png",
                 "libtarnex against what a Python user would use instead", goals=False)


if __name__ == "__main__":
    main(chart="--no-chart" not in sys.argv[1:])
