#!/usr/bin/env bash
# Takes the screenshots of the user guides from the real program, as a user
# of the installed package sees it, and stores them as docs/guide/img/*.png.
#
# The build is installed into a staging folder, which is laid over /usr in a
# private mount namespace (nothing on this machine changes): the program finds
# its guides and the sample recording in /usr/share/qiv-studio, the emulator is
# /usr/bin/zq-emulator, and the user is "user" with a fresh home folder
# /home/user (an empty tmpfs) and no settings. All of it runs under Xvfb in a
# private network namespace (loopback only). The shots driver
# (guide/guide_shots.cpp) finds the emulator, connects, opens the settings
# windows, plays the installed sample recording and takes a snapshot into the
# home folder.
#   scripts/make-guide-shots.sh            (QIV_BUILD_DIR may be set; needs root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/netns.sh"
build=${QIV_BUILD_DIR:-$root/build-pkg}
out="$root/docs/guide/img"
[ "$(id -u)" -eq 0 ] || { echo "make-guide-shots.sh needs root (mount namespace)" >&2; exit 1; }

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# What the package holds (program, emulator, guides, sample recording, manual
# pages) and the driver.
cmake --build "$build" --target qiv-studio zq-emulator user_guides zq_sample packaging_files qiv-guide-shots

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stage" "$work/overlay-work" "$work/shots"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
sample=/usr/share/qiv-studio/sample/zq_sample.pcap
[ -f "$work/stage$sample" ] || { echo "the build installed no sample recording" >&2; exit 1; }

"${NETNS[@]}" unshare --mount -- bash -c '
  set -e
  work=$1 build=$2 sample=$3
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/stage/usr,workdir=$work/overlay-work" /usr
  mount -t tmpfs tmpfs /home
  mkdir -p /home/user
  export HOME=/home/user XDG_CONFIG_HOME=/home/user/.config
  cd "$HOME"
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "
    set -e
    zq-emulator --ip 127.0.0.1 --port 2000 >\"$work/emulator.out\" 2>\"$work/emulator.log\" & emu=\$!
    trap \"kill \$emu 2>/dev/null; wait \$emu 2>/dev/null\" EXIT
    for _ in \$(seq 100); do
      grep -q listening \"$work/emulator.out\" 2>/dev/null && break
      sleep 0.1
    done
    \"$build/guide/qiv-guide-shots\" \"$work/shots\" 2000 \"$sample\" || { cat \"$work/emulator.log\" >&2; exit 1; }
  "
' shots "$work" "$build" "$sample"

mkdir -p "$out"
cp "$work"/shots/*.png "$out/"
ls -l "$out"
