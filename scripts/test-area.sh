#!/usr/bin/env bash
# How ctest starts one test binary: with a home folder of its own, so that no
# two test areas running at once meet in a save folder, and, for areas that
# open windows (KN_OWN_DISPLAY=1), on an X server of its own, so that no
# area's windows cover another's screenshots or take its keys.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -n "${KN_TEST_HOME:-}" ]]; then
  mkdir -p "$KN_TEST_HOME"
  export HOME="$KN_TEST_HOME"
  # Every folder the runner derives from the home folder follows it.
  unset XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME
fi
if [[ "${KN_OWN_DISPLAY:-0}" == 1 ]]; then
  exec bash "$here/with-display.sh" "$@"
fi
exec "$@"
