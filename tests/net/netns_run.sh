#!/usr/bin/env bash
# Runs a command inside the network namespace it is started in (the test
# starts it under `unshare -rn`), so that broadcast and multicast never touch
# the machine's own interfaces. The namespace gets a veth pair, va
# 10.77.0.1/24 and vb 10.77.0.2/24, both multicast-capable, with the default
# route (and so 255.255.255.255) on va.
#   netns_run.sh probe          set the pair up and exit 0 (the kernel allows it)
#   netns_run.sh now CMD...     set the pair up, then run CMD
#   netns_run.sh later CMD...   run CMD with only lo; set the pair up when CMD
#                               prints a line holding NETNS-READY
set -u
make_pair() {
  ip link add va type veth peer name vb &&
    ip addr add 10.77.0.1/24 dev va && ip addr add 10.77.0.2/24 dev vb &&
    ip link set va up && ip link set vb up && ip route add default dev va
}
ip link set lo up || exit 90
mode=$1
shift
case $mode in
probe) make_pair || exit 91 ;;
now)
  make_pair || exit 91
  exec "$@"
  ;;
later)
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/netns-XXXXXX")
  mkfifo "$fifo" || exit 92
  "$@" >"$fifo" 2>&1 &
  pid=$!
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in *NETNS-READY*) make_pair || echo "netns: making the veth pair failed" ;; esac
  done <"$fifo"
  wait "$pid"
  rc=$?
  rm -f "$fifo"
  exit $rc
  ;;
esac
