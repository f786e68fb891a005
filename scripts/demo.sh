#!/usr/bin/env bash
# Installs what is missing, builds the runner and the demo game, and runs it:
# in a window when there is a display, otherwise for a few seconds under Xvfb,
# saving a screenshot.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrelon-ccache}"
build="$root/build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKN_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
game="$build/demo/game.unx"
args=()
[[ -f "$game" ]] && args=(-game "$game")
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec "$build/kestrelon" "${args[@]}"
fi
shot="$build/demo-screenshot.png"
bash scripts/with-display.sh bash -c '
  "$1" "${@:3}" & pid=$!
  sleep 4
  if kill -0 $pid 2>/dev/null; then
    import -window root "$2" && echo "demo: screenshot saved to $2"
    kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  else
    wait $pid; echo "demo: the runner exited with code $?"
  fi' _ "$build/kestrelon" "$shot" "${args[@]}"
