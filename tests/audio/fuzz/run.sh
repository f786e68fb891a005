#!/usr/bin/env bash
# Builds one libFuzzer binary per audio target (clang, -fsanitize=fuzzer,address)
# and runs each for a bounded time.
#   tests/audio/fuzz/run.sh [seconds per target, default 60] [target ...]
# Targets: chunks wav ogg ogg_stream. The ogg and wav corpora are seeded with files made
# by sox and oggenc when they are installed. A crashing input is copied to
# tests/audio/fixtures/fuzz/<target>-crash-<hash>; the script then exits
# non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(chunks wav ogg ogg_stream)
out="${KN_FUZZ_DIR:-$root/build-fuzz}"
mkdir -p "$out"
a="$root/src/audio"
srcs=("$a/AL_Api.cpp" "$a/AL_Device.cpp" "$a/AL_Mixer.cpp" "$a/Audio_Bus.cpp" "$a/Audio_Common.cpp"
      "$a/Audio_Engine.cpp" "$a/Audio_Interface.cpp" "$a/Audio_VoiceTracker.cpp" "$a/Audio_Emitter.cpp"
      "$a/Audio_Group.cpp" "$a/Audio_Ogg.cpp" "$a/Audio_Props.cpp" "$a/Audio_RuntimeSounds.cpp" "$here/fuzz_support.cpp")
libs="$(pkg-config --libs vorbisidec ogg) -ldl -lpthread"
declare -A id=([chunks]=1 [wav]=2 [ogg]=3 [ogg_stream]=4)
status=0
for t in "${targets[@]}"; do
  [[ -n "${id[$t]:-}" ]] || { echo "unknown target $t" >&2; exit 2; }
  bin="$out/fuzz_audio_$t"
  echo "== building $bin"
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DKN_FUZZ_TARGET="${id[$t]}" -I"$root/src" "$here/$([[ $t == ogg_stream ]] && echo fuzz_ogg_stream.cpp || echo fuzz_audio.cpp)" \
    "${srcs[@]}" $libs -o "$bin"
  corpus="$out/corpus_audio_$t"
  mkdir -p "$corpus"
  if command -v sox >/dev/null; then
    sox -n -r 8000 -c 1 -b 16 "$corpus/m16.wav" synth 0.05 sine 440 2>/dev/null || true
    sox -n -r 8000 -c 2 -b 8 "$corpus/s8.wav" synth 0.05 sine 440 2>/dev/null || true
    if [[ $t == ogg* ]] && command -v oggenc >/dev/null; then
      oggenc -Q -o "$corpus/t.ogg" "$corpus/m16.wav" && rm -f "$corpus"/*.wav
    fi
  fi
  if [[ -d "$root/tests/audio/fixtures/fuzz" ]]; then
    find "$root/tests/audio/fixtures/fuzz" -name "$t-*" -exec cp -f {} "$corpus/" \;
  fi
  arts="$out/artifacts_audio_$t/"
  mkdir -p "$arts"
  echo "== fuzzing $t for ${secs}s"
  if ! "$bin" "$corpus" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$arts" -print_final_stats=1 2>"$out/fuzz_audio_$t.log"; then
    status=1
    tail -40 "$out/fuzz_audio_$t.log"
    mkdir -p "$root/tests/audio/fixtures/fuzz"
    for f in "$arts"*; do
      [[ -f "$f" ]] || continue
      cp -f "$f" "$root/tests/audio/fixtures/fuzz/$t-$(basename "$f")"
      echo "kept $(basename "$f") as tests/audio/fixtures/fuzz/$t-$(basename "$f")"
    done
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_audio_$t.log" || true
  fi
done
exit $status
