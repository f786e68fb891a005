#!/usr/bin/env bash
# Installs what is missing, builds every test with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs them all (under Xvfb when there is no
# display).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
# The cache serves every checkout of the project (paths below the checkout
# and the build folder do not count), and the test binaries' precompiled
# headers.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
build="${KN_TEST_BUILD_DIR:-$root/build-test}"
# Line tables are all the sanitizers' reports need; full debug information
# would make the build a third slower.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKN_SANITIZE=ON -DKN_BUILD_TESTS=ON -DKN_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
jobs=$(nproc)
# The software renderer starts a thread per processor of the machine, not of
# the processors this run may use; on a CI runner pinned to a few of them the
# extra threads only wait for each other.
export LP_NUM_THREADS="${LP_NUM_THREADS:-$jobs}"
# The compiler's heap on huge pages where the system gives them on request:
# on a virtual machine each first touch of a page costs a trap to the host,
# and those traps were a tenth of the build's processor time.
GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" cmake --build "$build" -j "$jobs"
# intercept_tls_get_addr=0 for every test binary, as the runner's own
# default (src/linux/SanitizerDefaults.h): the leak pass at exit can fault on
# a loaded library's thread-local block otherwise.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:intercept_tls_get_addr=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The runners' temporary folders, the tests' own made under TMPDIR and the
# sound library's runtime folder (without a session's own, the library makes
# one for every HOME it meets, and each test game has a HOME of its own) all
# go under one folder of this run, removed at its end: a test that fails, or
# a runner a test had to kill, leaves nothing behind. (Scratch folders named
# by KN_TEST_TMP are in the build folder.)
scratch="$(mktemp -d "${TMPDIR:-/tmp}/kn-test-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  mkdir -m 700 "$scratch/runtime"
  export XDG_RUNTIME_DIR="$scratch/runtime"
fi
# Some tests spend much of their time waiting on real time (sound played at
# its rate, frames paced to the display, peers on sockets): a few more tests
# than processors keep the processors busy meanwhile.
slots=$((jobs + (jobs < 4 ? jobs : 4)))
bash scripts/with-display.sh ctest --test-dir "$build" --output-on-failure -j "$slots" --timeout 900
