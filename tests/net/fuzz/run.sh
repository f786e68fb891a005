#!/usr/bin/env bash
# Builds the network libFuzzer targets with clang (fuzzer, address and
# undefined sanitizers over the whole runtime library) and runs each for a
# bounded time from a few seeds made here.
#   tests/net/fuzz/run.sh [seconds per target, default 60]
# A crashing input is copied to tests/net/fixtures/fuzz/<target>-<name>; the
# script then exits non-zero.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
out="${KN_FUZZ_DIR:-$root/build-fuzz-run}"
targets=(fuzz_unpack_kns fuzz_ws_server fuzz_ws_client fuzz_ws_url fuzz_reliable_udp)
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_SANITIZE=ON \
  -DKN_BUILD_TESTS=ON -DKN_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out" --target "${targets[@]}" -j "${KN_FUZZ_JOBS:-4}"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  case $target in
    fuzz_unpack_kns) printf '\x05\xde\xc0\xad\xde\x0c\x00\x00\x00\x02\x00\x00\x00hi' > "$corpus/seed" ;;
    fuzz_ws_server)
      printf '\x07\x10GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n\r\n\x81\x82abcd\x09\x0b\x89\x00' > "$corpus/seed" ;;
    fuzz_ws_client) printf '\x01\x81\x05hello\x01\x03abc\x80\x01d\x89\x00\x88\x02\x03\xe8' > "$corpus/seed" ;;
    fuzz_ws_url) printf 'wss://h:8443/a?b=1' > "$corpus/seed" ;;
    fuzz_reliable_udp) printf '\x0c\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00' > "$corpus/seed" ;;
  esac
  if [[ -d "$root/tests/net/fixtures/fuzz" ]]; then
    cp -f "$root/tests/net/fixtures/fuzz/$target-"* "$corpus/" 2>/dev/null || true
  fi
  arts="$out/artifacts_$target/"
  mkdir -p "$arts"
  echo "== fuzzing $target for ${secs}s"
  if ! "$out/tests/net/$target" "$corpus" -max_total_time="$secs" -max_len=65536 -timeout=5 -rss_limit_mb=1024 \
       -malloc_limit_mb=256 -artifact_prefix="$arts" -print_final_stats=1 2>"$out/$target.log"; then
    tail -60 "$out/$target.log"
    mkdir -p "$root/tests/net/fixtures/fuzz"
    for a in "$arts"*; do
      [[ -f "$a" ]] || continue
      cp -f "$a" "$root/tests/net/fixtures/fuzz/$target-$(basename "$a")"
      echo "kept $(basename "$a") as tests/net/fixtures/fuzz/$target-$(basename "$a")"
    done
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/$target.log" || true
done
exit $status
