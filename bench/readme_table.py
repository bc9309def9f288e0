"""Copies bench/results/results.md into the README between its bench-table markers."""

from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
readme = ROOT / "README.md"
table = (ROOT / "bench" / "results" / "results.md").read_text().strip()
text = readme.read_text()
start, end = "<!-- bench-table -->", "<!-- /bench-table -->"
head, rest = text.split(start, 1)
_, tail = rest.split(end, 1)
readme.write_text(f"{head}{start}\n{table}\n{end}{tail}")
