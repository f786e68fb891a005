#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzzer, address and undefined
# sanitizers over the whole runtime library) and runs each for a bounded
# time, seeded like its short-mode test. An input that fails is kept beside
# the target's other kept inputs (the KEEP prefix of kn_add_fuzz_target), so
# that every later test run replays it; the script then exits non-zero.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# With no target named, every target runs. `scripts/fuzz.sh 0` lists them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-60}"
shift || true
out="${KN_FUZZ_DIR:-$root/build-fuzz}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
# Several runs of this script may share the tree (a group of targets each):
# they configure and build it one at a time, or the build tool's own files
# race.
mkdir -p "$out"
exec 9>"$out/.fuzz-build.lock"
flock 9
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
manifest="$out/fuzz-targets.txt"
mapfile -t all < <(cut -f1 "$manifest")
if [[ $secs == 0 ]]; then printf '%s\n' "${all[@]}"; exit 0; fi
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
cmake --build "$out" --target "${targets[@]}" -j "${KN_FUZZ_JOBS:-4}"
exec 9>&-
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  line="$(awk -F'\t' -v t="$t" '$1 == t' "$manifest")"
  [[ -n $line ]] || { echo "unknown fuzz target $t" >&2; exit 2; }
  IFS=$'\t' read -r _ bin maxlen keep seeds <<<"$line"
  corpus="$out/corpus_$t"
  mkdir -p "$corpus"
  for s in $seeds "${keep:+$keep*}"; do
    [[ -n $s ]] || continue
    if [[ -d $s ]]; then find "$s" -maxdepth 1 -type f -exec cp -f {} "$corpus/" \;
    else for f in $s; do [[ -f $f ]] && cp -f "$f" "$corpus/"; done; fi
  done
  arts="$out/artifacts_$t/"
  rm -rf "$arts"
  mkdir -p "$arts"
  echo "== fuzzing $t for ${secs}s"
  if ! "$bin" "$corpus" -max_total_time="$secs" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
       -malloc_limit_mb=512 -artifact_prefix="$arts" -print_final_stats=1 2>"$out/$t.log"; then
    status=1
    tail -60 "$out/$t.log"
    for a in "$arts"*; do
      [[ -f $a && -n $keep ]] || continue
      cp -f "$a" "$keep$(basename "$a")"
      echo "kept $(basename "$a") as ${keep#"$root"/}$(basename "$a")"
    done
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/$t.log" || true
done
exit $status
