#!/bin/sh
# Runs a command in a network namespace of its own: loopback only, up, with multicast and the
# SSDP group routed through it. Nothing inside reaches the host's interfaces.
if ! unshare --net true 2>/dev/null; then
  echo "netns_run: cannot create a network namespace (unshare --net needs root): test not run" >&2
  exit 1
fi
# CORVANE_NETNS_VETH=1 adds a veth pair inside the namespace (vt0 10.253.0.1, vt1 10.253.0.2) for
# peers that ignore loopback.
exec unshare --net sh -c '
  ip link set lo up && ip link set lo multicast on &&
  ip route add 239.255.255.250/32 dev lo || { echo "netns_run: loopback set-up failed" >&2; exit 1; }
  if [ "${CORVANE_NETNS_VETH:-}" = 1 ]; then
    ip link add vt0 type veth peer name vt1 && ip addr add 10.253.0.1/24 dev vt0 &&
    ip addr add 10.253.0.2/24 dev vt1 && ip link set vt0 up && ip link set vt1 up ||
      { echo "netns_run: veth set-up failed" >&2; exit 1; }
  fi
  exec "$@"' netns_run "$@"
