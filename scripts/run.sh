#!/usr/bin/env bash
# Installs what is missing, builds, and starts QIV Studio together with the
# device emulator (listening on 127.0.0.1:2000), both inside a private network
# namespace. Connect to 127.0.0.1 port 2000 in the connection dialog, or open
# the sample recording with Data Load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
source "$root/scripts/netns.sh"

build=${QIV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_BUILD_TESTS=OFF -DQIV_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)"

display=()
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under Xvfb" >&2
  display=(xvfb-run -a -s "-screen 0 1600x1000x24")
fi

# The user guides and the sample recording sit in the working directory.
cd "$build"
echo "Sample recording: $build/sample/zq_sample.bin (Data Load); emulator: 127.0.0.1 port 2000"
"${NETNS[@]}" "${display[@]}" bash -c '
  ./emulator/zq-emulator --ip 127.0.0.1 --port 2000 & emu=$!
  trap "kill $emu 2>/dev/null" EXIT
  ./qiv-studio
'
