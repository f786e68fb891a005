#!/usr/bin/env python3
"""Checks that every include of src/ points down the floor order.

The order (lowest first) is read from the table at the top of
docs/ARCHITECTURE.md, between the "<!-- floors -->" markers, so the document
and the check cannot drift apart. A file may include its own folder and any
folder below it; an include of a folder above it, or of a folder that is not
in the table, is reported with its file and line. Exit status 1 on any.

  scripts/check-layers.py            check; print each offending include
  scripts/check-layers.py --pairs    print the include count of every folder pair
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
DOC = os.path.join(ROOT, "docs", "ARCHITECTURE.md")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_order():
    text = open(DOC, encoding="utf-8").read()
    m = re.search(r"<!-- floors -->(.*?)<!-- /floors -->", text, re.S)
    if not m:
        sys.exit("check-layers: docs/ARCHITECTURE.md has no floor table")
    order = []
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and cells[0].isdigit():
            order.append(cells[1].strip("`").rstrip("/").removeprefix("src/"))
    return order


def folder_of(inc, here):
    """The src/ folder an include names, or None for a system or outside header."""
    parts = inc.split("/")
    if len(parts) > 1 and os.path.isdir(os.path.join(SRC, parts[0])):
        return parts[0]
    target = os.path.normpath(os.path.join(here, inc))
    if os.path.exists(target) and target.startswith(SRC + os.sep):
        return os.path.relpath(target, SRC).split(os.sep)[0]
    return None


def main():
    order = read_order()
    rank = {name: i for i, name in enumerate(order)}
    folders = sorted(d for d in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, d)))
    bad = []
    for f in folders:
        if f not in rank:
            bad.append(f"src/{f}/: folder not in the floor table of docs/ARCHITECTURE.md")
    pairs = {}
    for folder in folders:
        for dirpath, _, files in os.walk(os.path.join(SRC, folder)):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for lineno, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        to = folder_of(m.group(1), dirpath)
                        if to is None or to == folder:
                            continue
                        pairs[(folder, to)] = pairs.get((folder, to), 0) + 1
                        if folder in rank and to in rank and rank[to] < rank[folder]:
                            continue
                        rel = os.path.relpath(path, ROOT)
                        bad.append(f'{rel}:{lineno}: "{m.group(1)}" reaches up from {folder} to {to}')
    if "--pairs" in sys.argv:
        for (a, b), n in sorted(pairs.items()):
            print(f"{a} -> {b}: {n}")
        print(f"{len(pairs)} folder pairs, {sum(pairs.values())} includes")
        return 0
    for line in bad:
        print(line)
    if bad:
        print(f"check-layers: {len(bad)} include(s) against the floor order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
