#!/usr/bin/env bash
# Builds the data-structure readers' libFuzzer target with clang (fuzzer,
# address and undefined sanitizers over the whole runtime library) and runs it
# for a bounded time, seeded with tests/builtins/fixtures/fuzz-ds.
#   tests/builtins/fuzz/run.sh [seconds, default 60]
# A crashing input is copied to tests/builtins/fixtures/fuzz-ds/crash-<name>
# to be kept (DsFuzz_test replays every file there); the script then exits
# non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
out="${KN_FUZZ_DIR:-$root/build-fuzz-ds}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out" --target fuzz_ds_read -j "${KN_FUZZ_JOBS:-4}"
corpus="$out/corpus_ds"
mkdir -p "$corpus"
cp -f "$root/tests/builtins/fixtures/fuzz-ds/"* "$corpus/"
arts="$out/artifacts_ds/"
mkdir -p "$arts"
echo "== fuzzing the data-structure readers for ${secs}s"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
if ! "$out/tests/builtins/fuzz_ds_read" "$corpus" -max_total_time="$secs" -max_len=8192 -timeout=5 -rss_limit_mb=1024 \
     -malloc_limit_mb=256 -artifact_prefix="$arts" -print_final_stats=1 2>"$out/fuzz_ds_read.log"; then
  tail -60 "$out/fuzz_ds_read.log"
  for a in "$arts"*; do
    [[ -f "$a" ]] || continue
    cp -f "$a" "$root/tests/builtins/fixtures/fuzz-ds/crash-$(basename "$a")"
    echo "kept $(basename "$a") as tests/builtins/fixtures/fuzz-ds/crash-$(basename "$a")"
  done
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_ds_read.log" || true
