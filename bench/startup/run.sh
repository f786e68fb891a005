#!/usr/bin/env bash
# Start-up side by side, the commands run in turn round by round
# (interleave.py: on a shared machine a slow phase then falls on both alike;
# runs of one command after another put it on one of them), medians compared:
#   1. a tiny game to its first frame, ours against LOVE 11.4 (package love),
#      both with a window on the same X display (Xvfb when none is set);
#   2. an empty program (it prints 0): kn-asm --run against Lua 5.4, with
#      the page faults of each (the median over runs: most of an empty
#      program's start-up is the kernel mapping pages in). The count is the
#      pages faulted in, by a trap each or many in one call: ours maps its
#      data at entry in one call, so it counts pages that took no trap.
# Usage: bench/startup/run.sh BUILD_DIR   (a release build with kestrelon,
# kn-asm and kn-gamewriter built). Prints the ratios and the load; RUNS sets
# the rounds (default 60).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?build directory}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kn-bench-startup.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/tools/gamewriter/kn-gamewriter" "$here/manifest" -o "$work/tiny.unx" >/dev/null
cp -r "$here/love" "$work/love"
peers="/work/shared/bench/vm-peers"
empty_lua="$work/empty.lua"
if [[ -f "$peers/empty.lua" ]]; then cp "$peers/empty.lua" "$empty_lua"; else : > "$empty_lua"; fi

run() {
  bash "$here/../../scripts/with-display.sh" python3 "$here/interleave.py" 3 "${RUNS:-60}" "$@"
}
echo "tiny game to its first frame (target <= 2.0):"
run "$build/kestrelon" -game "$work/tiny.unx" -- love "$work/love"
faults() {
  python3 - "$@" <<'PY'
import os, statistics, subprocess, sys
counts = []
for _ in range(15):
    p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    counts.append(usage.ru_minflt + usage.ru_majflt)
print(int(statistics.median(counts)))
PY
}
echo "empty program (target <= 1.5):"
run "$build/tools/kn-asm" --run main "$here/empty.kasm" -- lua5.4 "$empty_lua"
echo "  page faults: ours $(faults "$build/tools/kn-asm" --run main "$here/empty.kasm"), peer $(faults lua5.4 "$empty_lua")"
echo "load: $(uptime)"
