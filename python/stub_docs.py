"""Writes the header that gives help() the type stubs' word on each function.

Usage: python stub_docs.py STUB HEADER

A function's docstring in the stubs is its own docstring (the module's text,
set in bridge.cpp), then what it returns and raises. The header holds that
rest for each function, so that the module appends it: the stubs stay the
one place it is written.
"""

import ast
import inspect
import sys


def notes(stub: str) -> dict[str, str]:
    found = {}
    for node in ast.parse(stub).body:
        if isinstance(node, ast.FunctionDef):
            doc = inspect.cleandoc(ast.get_docstring(node, clean=False) or "")
            found[node.name] = doc.partition("\n\n")[2]
    return found


def header(found: dict[str, str]) -> str:
    rows = []
    for name, text in found.items():
        if ")notes\"" in text:
            raise SystemExit(f"{name}: its docstring holds the raw string's delimiter")
        rows.append(f'    {{"{name}", R"notes({text})notes"}},')
    return "\n".join([
        "// Made at build time by python/stub_docs.py from the type stubs.",
        "#pragma once",
        "",
        "namespace bridge {",
        "",
        "struct StubNote {",
        "    const char* name;",
        "    const char* text;  // the stub's docstring after its first paragraph",
        "};",
        "",
        "inline constexpr StubNote kStubNotes[] = {",
        *rows,
        "};",
        "",
        "}  // namespace bridge",
        "",
    ])


if __name__ == "__main__":
    stub_path, out_path = sys.argv[1:]
    with open(stub_path, encoding="utf-8") as f:
        text = header(notes(f.read()))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
