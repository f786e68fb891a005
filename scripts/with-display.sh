#!/usr/bin/env bash
# Runs a command with an X display: the current one when DISPLAY is set and
# answers (unless KN_OWN_DISPLAY=1 asks for a server of the command's own),
# otherwise a private Xvfb server started for the command's lifetime. Xvfb
# picks a free display number itself, so any number of these may start at
# once.
set -euo pipefail
if [[ "${KN_OWN_DISPLAY:-0}" != 1 && -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
unset KN_OWN_DISPLAY
state="$(mktemp -d "${TMPDIR:-/tmp}/kn-xvfb.XXXXXX")"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$state/display" >"$state/log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true; rm -rf "$state"' EXIT
# Xvfb writes its display number once it accepts connections; the bound only
# ends a hang.
for _ in $(seq 1 1200); do
  [[ -s "$state/display" ]] && grep -q '^[0-9][0-9]*$' "$state/display" && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
n="$(head -n 1 "$state/display" 2>/dev/null || true)"
if [[ ! "$n" =~ ^[0-9]+$ ]] || ! DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
  echo "with-display: could not start Xvfb" >&2
  cat "$state/log" >&2 || true
  exit 1
fi
export DISPLAY=":$n"
export KN_XVFB=1
set +e
"$@"
rc=$?
exit $rc
