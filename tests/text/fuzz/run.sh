#!/usr/bin/env bash
# Builds the font-file libFuzzer target with clang (fuzzer, address and
# undefined sanitizers over the whole runtime library) and runs it for a
# bounded time, seeded with the DejaVu fonts.
#   tests/text/fuzz/run.sh [seconds, default 60]
# A crashing input is copied to tests/text/fixtures/fuzz/font-<name>; the
# script then exits non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
out="${KN_FUZZ_DIR:-$root/build-fuzz-run}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out" --target fuzz_font -j "${KN_FUZZ_JOBS:-4}"
corpus="$out/corpus_font"
mkdir -p "$corpus"
cp -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$corpus/seed-sans.ttf"
cp -f /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf "$corpus/seed-mono.ttf" 2>/dev/null || true
if [[ -d "$root/tests/text/fixtures/fuzz" ]]; then cp -f "$root/tests/text/fixtures/fuzz/"* "$corpus/" 2>/dev/null || true; fi
arts="$out/artifacts_font/"
mkdir -p "$arts"
echo "== fuzzing font files for ${secs}s"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
if ! "$out/tests/text/fuzz_font" "$corpus" -max_total_time="$secs" -max_len=1048576 -timeout=10 -rss_limit_mb=2048 \
     -artifact_prefix="$arts" -print_final_stats=1 2>"$out/fuzz_font.log"; then
  tail -60 "$out/fuzz_font.log"
  mkdir -p "$root/tests/text/fixtures/fuzz"
  for a in "$arts"*; do
    [[ -f "$a" ]] || continue
    cp -f "$a" "$root/tests/text/fixtures/fuzz/font-$(basename "$a")"
    echo "kept $(basename "$a") as tests/text/fixtures/fuzz/font-$(basename "$a")"
  done
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_font.log" || true
