#!/usr/bin/env bash
# Builds one libFuzzer binary per image decoder (clang, -fsanitize=fuzzer,address)
# and runs each for a bounded time, seeded from the test fixtures.
#   tests/graphics/fuzz/run.sh [seconds per decoder, default 60] [decoder ...]
# Decoders: png jpeg gif qoif. A crashing input is copied to
# tests/graphics/fixtures/fuzz/<decoder>-crash-<hash> to be kept as a fixture;
# the script then exits non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
shift || true
decoders=("$@")
((${#decoders[@]})) || decoders=(png jpeg gif qoif)
out="${KN_FUZZ_DIR:-$root/build-fuzz}"
mkdir -p "$out"

srcs=("$root/src/graphics/ImageDecode.cpp" "$root/src/graphics/PNG_Main.cpp" "$root/src/graphics/JPEG_Main.cpp"
      "$root/src/graphics/GIF_Main.cpp" "$root/src/graphics/QOIF_Main.cpp" "$here/fuzz_support.cpp")
libs=$(pkg-config --libs libpng16 libjpeg libgif zlib)
declare -A id=([png]=1 [jpeg]=2 [gif]=3 [qoif]=4)
declare -A seeds=([png]='*.png' [jpeg]='*.jpg' [gif]='*.gif' [qoif]='*.fioq *.2zoq')
status=0
for d in "${decoders[@]}"; do
  [[ -n "${id[$d]:-}" ]] || { echo "unknown decoder $d" >&2; exit 2; }
  bin="$out/fuzz_$d"
  echo "== building $bin"
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DKN_FUZZ_DECODER="${id[$d]}" -I"$root/src" "$here/fuzz_image.cpp" "${srcs[@]}" $libs -lbz2 -o "$bin"
  corpus="$out/corpus_$d"
  mkdir -p "$corpus"
  (cd "$root/tests/graphics/fixtures" && for pat in ${seeds[$d]}; do for f in $pat; do [[ -e "$f" ]] && cp -f "$f" "$corpus/"; done; done)
  if [[ -d "$root/tests/graphics/fixtures/fuzz" ]]; then
    find "$root/tests/graphics/fixtures/fuzz" -name "$d-*" -exec cp -f {} "$corpus/" \;
  fi
  arts="$out/artifacts_$d/"
  mkdir -p "$arts"
  echo "== fuzzing $d for ${secs}s"
  if ! "$bin" "$corpus" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$arts" -print_final_stats=1 2>"$out/fuzz_$d.log"; then
    status=1
    tail -40 "$out/fuzz_$d.log"
    mkdir -p "$root/tests/graphics/fixtures/fuzz"
    for a in "$arts"*; do
      [[ -f "$a" ]] || continue
      cp -f "$a" "$root/tests/graphics/fixtures/fuzz/$d-$(basename "$a")"
      echo "kept $(basename "$a") as tests/graphics/fixtures/fuzz/$d-$(basename "$a")"
    done
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$d.log" || true
  fi
done
exit $status
