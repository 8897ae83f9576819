#!/usr/bin/env bash
# End to end on the two-host private network: discovery of two emulators,
# streaming from the first, a network change to another device address and a
# reconnect there, firmware uploads (corrupt, other revision, good), and a
# discovery with no emulator at all.
#
#   tests/e2e/testnet_device.sh [BUILD_DIR]        (default: build)
#
# Needs root (network namespaces). The network is the project's own
# scripts/testnet.sh; TESTNET names its namespaces (default: one per run), so
# several runs can go side by side. Nothing is sent outside the two
# namespaces, which are removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
export TESTNET=${TESTNET:-qiv$$}
tn=$src/scripts/testnet.sh
emu=$build/emulator/zq-emulator
mkfw=$build/emulator/zq-mkfw/zq-mkfw
probe=$build/tests/gtest_discovery_testnet
viewer=$build/tests/test_discovery_e2e
for f in "$tn" "$emu" "$mkfw" "$probe" "$viewer"; do
  [ -x "$f" ] || { echo "testnet_device: missing $f (build zq-emulator, zq-mkfw, gtest_discovery_testnet)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/testnet_device.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$tn" down || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_emulator NAME ARGS...: runs zq-emulator in the device namespace and
# waits (at most 10 s) for its "listening on" line.
start_emulator() {
  local name=$1; shift
  mkdir -p "$work/$name"
  "$tn" dev "$emu" --state "$work/$name" "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "listening on" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "testnet_device: emulator $name did not start:" >&2
  cat "$work/$name.log" >&2
  return 1
}

"$tn" up
"$tn" status

# Firmware images for a revision 2 device (seventh serial character '1').
stamp=20240901162945
mkdir -p "$work/fw/good" "$work/fw/corrupt" "$work/fw/otherrev"
good=$("$mkfw" --rev 2 --stamp $stamp --out "$work/fw/good")
corrupt=$("$mkfw" --rev 2 --stamp $stamp --corrupt payload --out "$work/fw/corrupt")
# Named for revision 2 (it passes the viewer's name check) but built for revision 1.
otherrev=$("$mkfw" --rev 2 --stamp $stamp --header-rev 1 --out "$work/fw/otherrev")

start_emulator a --ip 192.168.1.10 --port 2000 --serial ZQM7A01202400001
start_emulator b --ip 192.168.1.11 --port 2000 --serial ZQM6A00202400002

# run_probe ARGS...: the host-side checks; a skipped check counts as a failure here.
run_probe() {
  local out ok
  out=$("$tn" host env TESTNET="$TESTNET" "$@" 2>&1) && ok=1 || ok=0
  echo "$out"
  [ $ok -eq 1 ] && ! grep -q "SKIPPED \]" <<<"$out"
}

status=0
# The viewer as a user drives it: Connection lists both devices, Select fills
# the connection dialog, Connect streams.
run_probe QIV_E2E_DEVICES=192.168.1.10,192.168.1.11 \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$viewer" || status=1

run_probe \
  ZQ_TESTNET_DEVICES=192.168.1.10:2000:ZQM7A01202400001,192.168.1.11:2000:ZQM6A00202400002 \
  ZQ_TESTNET_MOVE_TO=192.168.1.12:2005 \
  ZQ_TESTNET_FW_GOOD="$good" ZQ_TESTNET_FW_CORRUPT="$corrupt" ZQ_TESTNET_FW_OTHER_REV="$otherrev" \
  "$probe" --gtest_filter='-Testnet.NoEmulator*' || status=1

for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
run_probe ZQ_TESTNET_NONE=1 "$probe" --gtest_filter='Testnet.NoEmulator*' || status=1
run_probe QIV_E2E_NO_DEVICE=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$viewer" || status=1

if [ $status -ne 0 ]; then
  for n in a b; do echo "---- emulator $n"; cat "$work/$n.log"; done
fi
exit $status
