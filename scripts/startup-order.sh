#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of the program image that run
# while it starts, which the release link places side by side at the start
# of the code (see CMakeLists.txt). Spread over the image, the few hundred
# kilobytes that start-up runs touch dozens of separate stretches of it, each
# mapped on its own; together they are a few.
#
# Two starts are traced (valgrind's callgrind, every function that ran): an
# empty program through kn-asm --run, then the runner with a tiny game to its
# first frame, under the X display of scripts/with-display.sh. Run it after
# start-up code changes much; a name the file misses only stays where the
# link puts it, and a name it keeps that no longer exists is passed over.
# The names keep the order the traces list them in, which keeps many callers
# near what they call: the empty program started some 0.1 ms sooner so than
# with the names sorted.
#
# Usage: scripts/startup-order.sh BUILD_DIR   (a release build, tools built;
# needs valgrind).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?build directory}" && pwd)"
command -v valgrind >/dev/null || { echo "startup-order: needs valgrind (bash scripts/install-deps.sh installs it)" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/kn-startup-order.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Names as the linker knows them, with every function that ran.
trace=(valgrind --tool=callgrind --demangle=no --dump-instr=no --compress-strings=no --compress-pos=no)
"$build/tools/gamewriter/kn-gamewriter" "$root/bench/startup/manifest" -o "$work/tiny.unx" >/dev/null
"${trace[@]}" --callgrind-out-file="$work/asm.out" "$build/tools/kn-asm" --run main "$root/bench/startup/empty.kasm" \
  >/dev/null 2>&1
(cd "$work" && HOME="$work" LP_NUM_THREADS=0 bash "$root/scripts/with-display.sh" \
  "${trace[@]}" --callgrind-out-file="$work/runner.out" "$build/kestrelon" -game tiny.unx -noaudio >/dev/null 2>&1)
python3 - "$root/cmake/startup-order.txt" "$work/asm.out" "$work/runner.out" <<'PY'
import sys
out, traces = sys.argv[1], sys.argv[2:]
names, seen = [], set()
for path in traces:
    obj = None
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith("ob="):
            obj = line[3:].strip()
        elif line.startswith("fn=") and obj and obj.endswith(("/kn-asm", "/kestrelon")):
            name = line[3:].strip()
            # Names the linker knows: not callgrind's own "(below main)" nor
            # the bare addresses it gives code without a symbol.
            if " " in name or name.startswith(("(", "0x")) or name in seen:
                continue
            seen.add(name)
            names.append(name)
with open(out, "w") as f:
    f.write("# Written by scripts/startup-order.sh: the functions start-up runs, placed\n"
            "# first in the release link's code. (The linker passes these lines over.)\n")
    f.write("\n".join(names) + "\n")
print(f"startup-order: {len(names)} functions in {out}")
PY
