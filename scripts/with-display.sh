#!/usr/bin/env bash
# Runs a command with an X display: the current one when DISPLAY is set and
# answers, otherwise a private Xvfb server started for the command's lifetime.
set -euo pipefail
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
for n in $(seq 90 140); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/tmp/kn-xvfb-$n.log 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
  if ! DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
    kill "$xvfb_pid" 2>/dev/null || true
    continue
  fi
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY=":$n"
  export KN_XVFB=1
  set +e
  "$@"
  rc=$?
  exit $rc
done
echo "with-display: could not start Xvfb" >&2
exit 1
