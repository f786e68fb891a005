#!/usr/bin/env python3
"""Checks scripts/unity-batches.py on a small tree: files whose names would
meet in one unit are kept apart, files that only share declarations batch
together, and every batch it writes compiles."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "unity-batches.py")

FILES = {
    # Same helper name, other parameter types: Scale(2) in Bsame.cpp would
    # reach Asame.cpp's Scale(int) if they shared a unit.
    "src/x/Asame.cpp": "static int Scale(int v) { return v * 2; }\nint UseA() { return Scale(2); }\n",
    "src/x/Bsame.cpp": "namespace { double Scale(double v) { return v / 2; } }\ndouble UseB() { return Scale(2); }\n",
    # A header only the earlier file includes declares what the later file
    # defines for itself.
    "src/x/Paint.h": "#pragma once\nvoid Paint(float amount);\n",
    "src/x/Cheader.cpp": '#include "x/Paint.h"\nvoid Paint(float) {}\n',
    "src/x/Dhidden.cpp": "static void Paint(double) {}\nvoid UseD() { Paint(1.0f); }\n",
    # One entity declared in two headers (other parameter names): no clash.
    "src/x/Shared1.h": "#pragma once\nstruct Thing;\nint Count(const Thing* thing);\n",
    "src/x/Shared2.h": "#pragma once\nstruct Thing;\nint Count(const Thing* t);\n",
    "src/x/Eone.cpp": '#include "x/Shared1.h"\n#define LOCAL_LIMIT 4\nint UseE() { return LOCAL_LIMIT; }\n',
    "src/x/Ftwo.cpp": '#include "x/Shared2.h"\n#define LOCAL_LIMIT 8\nint UseF() { return LOCAL_LIMIT; }\n',
}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for rel, text in FILES.items():
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fh:
                fh.write(text)
        out = os.path.join(tmp, "build", "unity")
        listing = os.path.join(out, "sources.txt")
        sources = [os.path.join(tmp, r) for r in FILES if r.endswith(".cpp")]
        subprocess.run([sys.executable, SCRIPT, tmp, out, listing, *sources], check=True)
        compiled = open(listing).read().split(";")
        batches = [c for c in compiled if c.startswith(out)]
        members = {}
        for b in batches:
            text = open(b).read()
            members[b] = [os.path.basename(l.split('"')[1]) for l in text.splitlines() if l.startswith("#include")]
        together = lambda a, b: any(a in m and b in m for m in members.values())
        failures = []
        if together("Asame.cpp", "Bsame.cpp"):
            failures.append("Asame.cpp and Bsame.cpp share a unit though both define Scale")
        if together("Cheader.cpp", "Dhidden.cpp"):
            failures.append("Dhidden.cpp shares a unit with the file that brings Paint(float)")
        if not together("Eone.cpp", "Ftwo.cpp"):
            failures.append("Eone.cpp and Ftwo.cpp only share declarations but were kept apart")
        every = [os.path.basename(c) for c in compiled if not c.startswith(out)] + sum(members.values(), [])
        if sorted(every) != sorted(os.path.basename(s) for s in sources):
            failures.append(f"not every file compiled exactly once: {sorted(every)}")
        for b in batches:
            res = subprocess.run(["g++", "-std=c++20", "-fsyntax-only", "-Wall", "-Werror", "-I",
                                  os.path.join(tmp, "src"), b], capture_output=True, text=True)
            if res.returncode != 0:
                failures.append(f"{os.path.basename(b)} does not compile:\n{res.stderr}")
        for f in failures:
            print("FAIL:", f)
        print(f"unity_batches_test: {len(failures)} failure(s); batches {members}")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
