#!/usr/bin/env bash
# Builds the game-file loader's libFuzzer target with clang (fuzzer, address
# and undefined sanitizers over the whole runtime library) and runs it for a
# bounded time, seeded with games written by kn-gamewriter.
#   tests/run/fuzz/run.sh [seconds, default 60]
# A crashing input is copied to tests/run/fixtures/fuzz/form-<name> to be kept
# as a regression fixture (Fuzz_test replays every file there); the script
# then exits non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
out="${KN_FUZZ_DIR:-$root/build-fuzz-run}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out" --target fuzz_form kn-gamewriter -j "${KN_FUZZ_JOBS:-4}"
corpus="$out/corpus_form"
mkdir -p "$corpus"
"$out/tools/gamewriter/kn-gamewriter" "$root/tests/run/fixtures/project" -o "$corpus/seed-project.unx"
"$out/tools/gamewriter/kn-gamewriter" "$root/tests/run/fixtures/project_old" -o "$corpus/seed-project-old.unx"
# Every chunk kind the runner reads (rooms, sprites, backgrounds, extensions).
"$out/tools/gamewriter/kn-gamewriter" "$root/tests/mutation/game" -o "$corpus/seed-every-chunk.unx"
rm -f "$corpus"/*.zqdebug
if [[ -d "$root/tests/run/fixtures/fuzz" ]]; then cp -f "$root/tests/run/fixtures/fuzz/"* "$corpus/" 2>/dev/null || true; fi
arts="$out/artifacts_form/"
mkdir -p "$arts"
echo "== fuzzing the game-file loader for ${secs}s"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
if ! "$out/tests/run/fuzz_form" "$corpus" -max_total_time="$secs" -max_len=65536 -timeout=5 -rss_limit_mb=1024 -malloc_limit_mb=256 \
     -artifact_prefix="$arts" -print_final_stats=1 2>"$out/fuzz_form.log"; then
  tail -60 "$out/fuzz_form.log"
  mkdir -p "$root/tests/run/fixtures/fuzz"
  for a in "$arts"*; do
    [[ -f "$a" ]] || continue
    cp -f "$a" "$root/tests/run/fixtures/fuzz/form-$(basename "$a")"
    echo "kept $(basename "$a") as tests/run/fixtures/fuzz/form-$(basename "$a")"
  done
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_form.log" || true
