#!/usr/bin/env bash
# Network set-up inside the network namespace the broadcast tests make for
# their games, so that broadcast and multicast never touch the machine's own
# interfaces.
#   netns_run.sh lo     bring lo up
#   netns_run.sh pair   add a veth pair, va 10.77.0.1/24 and vb 10.77.0.2/24,
#                       both up and multicast-capable, the default route
#                       (and so 255.255.255.255) on va
set -eu
case $1 in
lo) ip link set lo up ;;
pair)
  # New interfaces skip duplicate-address detection: until it ends their
  # link-local addresses are tentative and a send to FF02::1 fails with
  # "Cannot assign requested address".
  echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad 2>/dev/null || true
  ip link add va type veth peer name vb
  ip addr add 10.77.0.1/24 dev va
  ip addr add 10.77.0.2/24 dev vb
  ip link set va up
  ip link set vb up
  ip route add default dev va
  # Where the detection could not be switched off, wait until it is over.
  for _ in $(seq 100); do
    [ -z "$(ip -6 addr show tentative)" ] && break
    sleep 0.05
  done
  ;;
esac
