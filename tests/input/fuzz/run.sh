#!/usr/bin/env bash
# Builds the controller-mapping reader's libFuzzer target with clang (fuzzer,
# address and undefined sanitizers over the whole runtime library) and runs it
# for a bounded time, seeded with tests/input/fixtures/fuzz-mappings.
#   tests/input/fuzz/run.sh [seconds, default 60]
# A crashing input is copied to tests/input/fixtures/fuzz-mappings/crash-<name>
# to be kept (MappingFuzz_test replays every file there); the script then exits
# non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
out="${KN_FUZZ_DIR:-$root/build-fuzz-gamepad}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out" --target fuzz_gamepad_mappings -j "${KN_FUZZ_JOBS:-4}"
corpus="$out/corpus_gamepad"
mkdir -p "$corpus"
cp -f "$root/tests/input/fixtures/fuzz-mappings/"* "$corpus/"
arts="$out/artifacts_gamepad/"
mkdir -p "$arts"
echo "== fuzzing the controller-mapping reader for ${secs}s"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
if ! "$out/tests/input/fuzz_gamepad_mappings" "$corpus" -max_total_time="$secs" -max_len=8192 -timeout=5 -rss_limit_mb=1024 \
     -malloc_limit_mb=256 -artifact_prefix="$arts" -print_final_stats=1 2>"$out/fuzz_gamepad_mappings.log"; then
  tail -60 "$out/fuzz_gamepad_mappings.log"
  for a in "$arts"*; do
    [[ -f "$a" ]] || continue
    cp -f "$a" "$root/tests/input/fixtures/fuzz-mappings/crash-$(basename "$a")"
    echo "kept $(basename "$a") as tests/input/fixtures/fuzz-mappings/crash-$(basename "$a")"
  done
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_gamepad_mappings.log" || true
