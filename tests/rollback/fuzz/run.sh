#!/usr/bin/env bash
# Builds the rollback library's libFuzzer targets with clang (fuzzer, address and
# undefined sanitizers over the whole runtime library) and runs each for a
# bounded time, seeded from tests/rollback/fixtures/fuzz.
#   tests/rollback/fuzz/run.sh [seconds per target, default 60] [target ...]
# Targets: udp_msg relay_msg input_codec user_token. A crashing input is copied to
# tests/rollback/fixtures/fuzz/<target>-<name> (FuzzReplay_test replays every
# file there); the script then exits non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(udp_msg relay_msg input_codec user_token)
out="${KN_FUZZ_DIR:-$root/build-fuzz-rollback}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out" --target "${targets[@]/#/fuzz_}" -j "${KN_FUZZ_JOBS:-4}"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  corpus="$out/corpus_$t"
  mkdir -p "$corpus"
  prefix="${t%%_*}"
  find "$root/tests/rollback/fixtures/fuzz" -name "$prefix-*" -exec cp -f {} "$corpus/" \; 2>/dev/null || true
  arts="$out/artifacts_$t/"
  mkdir -p "$arts"
  echo "== fuzzing $t for ${secs}s"
  if ! "$out/tests/rollback/fuzz_$t" "$corpus" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$arts" -print_final_stats=1 2>"$out/fuzz_$t.log"; then
    status=1
    tail -60 "$out/fuzz_$t.log"
    mkdir -p "$root/tests/rollback/fixtures/fuzz"
    for a in "$arts"*; do
      [[ -f "$a" ]] || continue
      cp -f "$a" "$root/tests/rollback/fixtures/fuzz/$prefix-$(basename "$a")"
      echo "kept $(basename "$a") as tests/rollback/fixtures/fuzz/$prefix-$(basename "$a")"
    done
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$t.log" || true
  fi
done
exit $status
