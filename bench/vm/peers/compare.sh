#!/usr/bin/env bash
# Runs every peer program of the VM comparison in one hyperfine call per
# program (our bytecode through `kn-asm --run main`, Lua 5.4, and LuaJIT with
# the compiler off when present) and prints a table of ratios.
#
#   bash bench/vm/peers/compare.sh [KN_ASM] [PEER_DIR]
#
# KN_ASM defaults to build-release/tools/kn-asm (configure it with
# -DCMAKE_BUILD_TYPE=Release -DKN_SANITIZE=OFF); PEER_DIR holds the Lua versions
# (default /work/shared/bench/vm-peers). RUNS (default 5) sets the runs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
knasm="${1:-$root/build-release/tools/kn-asm}"
peers="${2:-/work/shared/bench/vm-peers}"
runs="${RUNS:-5}"
command -v hyperfine >/dev/null || { echo "compare: hyperfine is missing (scripts/install-deps.sh)"; exit 1; }
command -v lua5.4 >/dev/null || { echo "compare: lua5.4 is missing (scripts/install-deps.sh)"; exit 1; }
[[ -x "$knasm" ]] || { echo "compare: no kn-asm at $knasm"; exit 1; }
have_jit=0; command -v luajit >/dev/null && have_jit=1
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
progs=(empty loop_int loop_real fib calls array fields str_concat_100k str_join)
printf '%-16s %12s %12s %12s %10s %10s   %s\n' program ours_ms lua_ms luajit_ms ours/lua ours/jit "outputs (ours | lua)"
for p in "${progs[@]}"; do
  ours_out=$("$knasm" --run main "$here/$p.kasm" 2>&1 | head -c 60)
  lua_out=$(lua5.4 "$peers/$p.lua" 2>&1 | head -c 60)
  cmds=("$knasm --run main $here/$p.kasm" "lua5.4 $peers/$p.lua")
  ((have_jit)) && cmds+=("luajit -joff $peers/$p.lua")
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$tmp/$p.json" "${cmds[@]}" >/dev/null 2>&1
  python3 - "$tmp/$p.json" "$p" "$ours_out" "$lua_out" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["results"]
t = [r["median"] * 1000 for r in d]
jit = t[2] if len(t) > 2 else float("nan")
print("%-16s %12.1f %12.1f %12.1f %9.2fx %9.2fx   %s | %s" % (sys.argv[2], t[0], t[1], jit, t[0] / t[1], t[0] / jit,
      sys.argv[3].strip(), sys.argv[4].strip()))
PY
done
