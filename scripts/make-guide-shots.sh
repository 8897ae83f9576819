#!/usr/bin/env bash
# Takes the screenshots of the user guides from the real program and stores
# them as docs/guide/img/*.png. The program and the device emulator run under
# Xvfb inside a private network namespace (loopback only): the shots driver
# (guide/guide_shots.cpp) finds the emulator, connects, opens the settings
# windows and, when the build made one, plays the sample recording.
#   scripts/make-guide-shots.sh            (QIV_BUILD_DIR may be set)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/netns.sh"
build=${QIV_BUILD_DIR:-$root/build-pkg}
out="$root/docs/guide/img"

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target qiv-guide-shots zq-emulator
# The sample recording, when the build has a target that makes one.
for t in $(cmake --build "$build" --target help 2>/dev/null | grep -o '^[A-Za-z0-9_.-]*sample[A-Za-z0-9_.-]*' | sort -u); do
  cmake --build "$build" --target "$t" || true
done
sample=""
for f in "$build"/sample/*.pcap "$build"/sample/*.bin; do
  [ -f "$f" ] && { sample=$f; break; }
done

emulator=$(find "$build" -maxdepth 3 -type f -name zq-emulator -perm -u+x | head -n 1)
[ -n "$emulator" ] || { echo "zq-emulator was not built" >&2; exit 1; }

shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
"${NETNS[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -e
  "$4" --ip 127.0.0.1 --port 2000 >"$2/emulator.out" 2>"$2/emulator.log" & emu=$!
  trap "kill $emu 2>/dev/null; wait $emu 2>/dev/null" EXIT
  for _ in $(seq 100); do
    grep -q listening "$2/emulator.out" 2>/dev/null && break
    sleep 0.1
  done
  "$1/guide/qiv-guide-shots" "$2" 2000 $3 || { cat "$2/emulator.log" >&2; exit 1; }
' shots "$build" "$shots" "$sample" "$emulator"

mkdir -p "$out"
for f in "$shots"/*.png; do
  cp "$f" "$out/"
done
ls -l "$out"
