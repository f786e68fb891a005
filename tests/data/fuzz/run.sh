#!/usr/bin/env bash
# Builds the buffer and unzip libFuzzer targets with clang (fuzzer, address
# and undefined sanitizers over the whole runtime library) and runs each for
# a bounded time, seeded with a few buffers and archives made here.
#   tests/data/fuzz/run.sh [seconds per target, default 60]
# A crashing input is copied to tests/data/fixtures/fuzz/<target>-<name>; the
# script then exits non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
out="${KN_FUZZ_DIR:-$root/build-fuzz-run}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out" --target fuzz_buffer_load fuzz_unzip -j "${KN_FUZZ_JOBS:-4}"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
status=0
for target in fuzz_buffer_load fuzz_unzip; do
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  if [[ $target == fuzz_unzip ]]; then
    tmp="$(mktemp -d)"
    (cd "$tmp" && mkdir -p d && printf 'x' > d/a && printf 'yy' > b && zip -qr "$corpus/seed.zip" d b) || true
    rm -rf "$tmp"
  else
    printf '\x01\x02\x78\x9c\x4b\x4c\x4a\x06\x00\x02\x4d\x01\x27' > "$corpus/seed-zlib"
    printf '\x0a\x03hello\x00world' > "$corpus/seed-text"
  fi
  if [[ -d "$root/tests/data/fixtures/fuzz" ]]; then
    cp -f "$root/tests/data/fixtures/fuzz/$target-"* "$corpus/" 2>/dev/null || true
  fi
  arts="$out/artifacts_$target/"
  mkdir -p "$arts"
  echo "== fuzzing $target for ${secs}s"
  if ! "$out/tests/data/$target" "$corpus" -max_total_time="$secs" -max_len=65536 -timeout=5 -rss_limit_mb=1024 \
       -malloc_limit_mb=256 -artifact_prefix="$arts" -print_final_stats=1 2>"$out/$target.log"; then
    tail -60 "$out/$target.log"
    mkdir -p "$root/tests/data/fixtures/fuzz"
    for a in "$arts"*; do
      [[ -f "$a" ]] || continue
      cp -f "$a" "$root/tests/data/fixtures/fuzz/$target-$(basename "$a")"
      echo "kept $(basename "$a") as tests/data/fixtures/fuzz/$target-$(basename "$a")"
    done
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/$target.log" || true
done
exit $status
