#!/usr/bin/env bash
# A two-host private test network made of two network namespaces joined by a
# veth pair, with no other interface and no route out:
#   host side    $TESTNET-host  192.168.1.15/24               (the viewer, the tests)
#   device side  $TESTNET-dev   192.168.1.10, .11 and .12/24  (the emulators)
# Broadcasts and connections to the devices' default addresses stay between
# the two. Needs root.
#
#   scripts/testnet.sh up | down | status
#   scripts/testnet.sh host CMD...     run CMD on the host side
#   scripts/testnet.sh dev CMD...      run CMD on the device side ("device" works too)
#   scripts/testnet.sh alias ADDR      one more device-side address (192.168.1.x)
#   scripts/testnet.sh run CMD...      up, CMD (on this machine, TESTNET exported), down
#
# TESTNET names the network (default qiv; at most 10 characters): give every
# parallel run its own name, e.g. TESTNET=qiv$$.
set -euo pipefail
n=${TESTNET:-qiv}
if ! [[ $n =~ ^[A-Za-z0-9_]{1,10}$ ]]; then
  echo "testnet: TESTNET must be 1 to 10 letters, digits or _ (interface names are short)" >&2
  exit 2
fi
h=$n-host d=$n-dev vh=$n-vh vd=$n-vd

need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "testnet: needs root (network namespaces)" >&2; exit 2; }
}

down() {
  ip netns del "$h" 2>/dev/null || true
  ip netns del "$d" 2>/dev/null || true
}

up() {
  down
  ip netns add "$h"
  ip netns add "$d"
  ip link add "$vh" type veth peer name "$vd"
  ip link set "$vh" netns "$h"
  ip link set "$vd" netns "$d"
  ip -n "$h" link set lo up
  ip -n "$d" link set lo up
  ip -n "$h" addr add 192.168.1.15/24 broadcast 192.168.1.255 dev "$vh"
  for a in 10 11 12; do
    ip -n "$d" addr add 192.168.1.$a/24 broadcast 192.168.1.255 dev "$vd"
  done
  ip -n "$h" link set "$vh" up
  ip -n "$d" link set "$vd" up
  # A default route over the private link only, so that 255.255.255.255 has
  # a way out of each namespace (to the other one, and nowhere else).
  ip -n "$h" route add default dev "$vh"
  ip -n "$d" route add default dev "$vd"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  up) need_root; up ;;
  down) need_root; down ;;
  status) ip -n "$h" -br addr; ip -n "$d" -br addr ;;
  host) exec ip netns exec "$h" "$@" ;;
  dev|device) exec ip netns exec "$d" "$@" ;;
  alias)
    [[ ${1:-} =~ ^192\.168\.1\.[0-9]{1,3}$ ]] || { echo "testnet: alias wants 192.168.1.x" >&2; exit 2; }
    # already there (the three default ones) is fine
    ip -n "$d" -br addr show dev "$vd" | grep -qFw "$1/24" ||
      ip -n "$d" addr add "$1/24" broadcast 192.168.1.255 dev "$vd" ;;
  run)
    [ $# -ge 1 ] || { echo "usage: testnet.sh run CMD..." >&2; exit 2; }
    need_root
    trap down EXIT INT TERM
    up
    TESTNET=$n "$@" ;;
  *)
    echo "usage: testnet.sh up|down|status|host CMD...|dev CMD...|alias ADDR|run CMD..." >&2
    exit 2 ;;
esac
