#!/usr/bin/env bash
# The whole mutation campaign: every damaged variant of the campaign's game
# (CI runs a fixed sample of them), on the sanitizer test build, under Xvfb
# when there is no display. Extra arguments go to the test binary.
# KN_MUTATION_JOBS=N runs N variants at once (2 by default); KN_MUTATION_KEEP=1
# keeps the test directory with its summary.tsv (every variant's outcome)
# and the game and log of every run that changed what the game prints;
# KN_MUTATION_ONLY=text[|text...] runs only the variants whose damage names
# one of the texts (numbers as in the whole campaign); KN_MUTATION_FROM=N
# starts at variant N.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
build="${KN_TEST_BUILD_DIR:-$root/build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKN_SANITIZE=ON -DKN_BUILD_TESTS=ON -DKN_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target kestrelon test_mutation
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:intercept_tls_get_addr=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export KN_MUTATION_FULL=1 KN_TEST_TMP="$build/testtmp"
exec bash scripts/with-display.sh "$build/tests/mutation/test_mutation" "$@"
