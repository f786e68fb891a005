#!/usr/bin/env python3
"""Checks the line between the game model (src/game) and the top floor (src/run).

  1. No file of src/ outside src/run includes a header of src/run (tests,
     benches and tools may).
  2. No name declared in a header of src/game is defined (a strong symbol) by
     an object built from src/run: what the floors below call of the run loop
     goes through a hook table of src/game.

  scripts/check-game-floor.py [BUILD_DIR]    (default build-test; part 2 reads
                                              its objects, so build first)
Exit status 1 on any finding; each is printed with its file.
"""
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s*"run/([^"]+)"')
WORD = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\b")


def run_headers_outside():
    bad = []
    for dirpath, _, files in os.walk(SRC):
        rel = os.path.relpath(dirpath, SRC)
        if rel == "run" or rel.startswith("run" + os.sep):
            continue
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    if INCLUDE.match(line):
                        bad.append(f"{os.path.relpath(path, ROOT)}:{n}: includes {line.strip()}")
    return bad


def game_names():
    names = set()
    for h in glob.glob(os.path.join(SRC, "game", "*.h")):
        text = open(h, encoding="utf-8").read()
        text = re.sub(r"//[^\n]*", "", text)
        names.update(WORD.findall(text))
    return names


def run_definitions(build):
    objdir = os.path.join(ROOT, build, "CMakeFiles", "kestrelon_rt.dir", "src", "run")
    objs = [o for o in glob.glob(os.path.join(objdir, "*.o"))
            if os.path.exists(os.path.join(SRC, "run", os.path.basename(o)[:-2]))]
    # Batches of src/run's files (the test build compiles the library in
    # batches of one folder each: scripts/unity-batches.py).
    objs += glob.glob(os.path.join(ROOT, build, "CMakeFiles", "kestrelon_rt.dir", "unity", "run_*.cpp.o"))
    if not objs:
        sys.exit(f"check-game-floor: no objects of src/run under {objdir}: build first")
    names = game_names()
    bad = []
    for o in sorted(objs):
        out = subprocess.run(["nm", "-C", "--defined-only", o], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split(None, 2)
            if len(parts) != 3 or parts[1] not in "TDBR":
                continue
            sym = parts[2]
            if sym.startswith(("(anonymous", "std::", "__", "typeinfo", "vtable", "guard variable")):
                continue
            base = re.sub(r"\[abi:[^\]]*\]", "", sym).split("(")[0]
            owner = base.split("::")[0]
            if base in names or ("::" in base and owner in names):
                bad.append(f"src/run/{os.path.basename(o)[:-2]}: defines {sym}, declared in src/game")
    return bad


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-test"
    bad = run_headers_outside() + run_definitions(build)
    for b in bad:
        print(b)
    print(f"check-game-floor: {len(bad)} finding(s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
