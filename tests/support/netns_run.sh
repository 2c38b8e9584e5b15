#!/bin/sh
# Runs a command in a network namespace of its own: loopback only, up, with multicast and the
# SSDP group routed through it. Nothing inside reaches the host's interfaces.
if ! unshare --net true 2>/dev/null; then
  echo "netns_run: cannot create a network namespace (unshare --net needs root): test not run" >&2
  exit 1
fi
exec unshare --net sh -c '
  ip link set lo up && ip link set lo multicast on &&
  ip route add 239.255.255.250/32 dev lo || { echo "netns_run: loopback set-up failed" >&2; exit 1; }
  exec "$@"' netns_run "$@"
