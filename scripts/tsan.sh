#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in build-tsan and runs every test
# area under it (the fuzz targets excepted), under Xvfb when there is no
# display. Slow: CI does not run it. Arguments go to ctest (e.g. -R net).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
build="${KN_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${KN_TSAN_JOBS:-3}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKN_SANITIZE=OFF -DKN_TSAN=ON \
  -DKN_BUILD_TESTS=ON -DKN_BUILD_BENCH=OFF -DKN_FUZZ_SHORT=OFF
cmake --build "$build" -j "$jobs"
# Every report is written and the run goes on, so one run lists them all.
# Reports go to one file per process, since many tests run the runner as a
# child and keep its output to themselves; a process that reported exits
# with 66, so ctest still fails the test that saw it.
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 exitcode=66 history_size=4 log_path=$reports/report suppressions=$root/scripts/tsan.supp}"
set +e
bash scripts/with-display.sh ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 1800 -LE fuzz "$@"
rc=$?
set -e
count=$(cat "$reports"/report.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
echo "tsan: $count report(s) in $reports"
if [[ $count -gt 0 ]]; then
  cat "$reports"/report.* | grep '^SUMMARY: ThreadSanitizer' | sort | uniq -c | sort -rn
  rc=1
fi
exit $rc
