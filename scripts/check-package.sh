#!/usr/bin/env bash
# Builds the Debian package with cpack and checks it the way a user's system
# would meet it:
#   1. dpkg-deb --info and --contents: metadata, dependencies (found by
#      dpkg-shlibdeps), and every file where the desktop (and Wireshark, for
#      the dissector) expects it;
#   2. lintian: no errors;
#   3. a clean Debian 12 root (debootstrap, minbase): apt installs the package
#      with the dependencies it declares and nothing else (no Recommends);
#      then /usr/bin/qiv-studio is started from the desktop entry's command
#      under Xvfb and must show its main window "QIV Studio". A screenshot of
#      it is kept as <build>/package-check/installed.png.
# Step 3 runs as root and fetches Debian packages (the base system is cached
# in QIV_ROOT_CACHE, downloaded packages in apt's cache); QIV_SKIP_ROOT=1
# skips it. All programs started here run in a private network namespace.
#   scripts/check-package.sh          (QIV_BUILD_DIR may be set)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
source "$root/scripts/netns.sh"
build=${QIV_BUILD_DIR:-$root/build-deb}
report="$build/package-check"
started=$(date +%s)
step() { echo "== [$(( $(date +%s) - started ))s] $*"; }
fail() { echo "check-package: FAILED: $*" >&2; exit 1; }

step "build ($build)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQIV_BUILD_TESTS=OFF -DQIV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/qiv-studio_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/qiv-studio_*.deb)
mkdir -p "$report"

step "dpkg-deb --info $(basename "$deb")"
dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libqt5widgets5 libqt5gui5 libopencv-core; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q "libpcl-" <<<"$depends" || fail "Depends lacks the point-cloud libraries: $depends"
grep -q "libvtk9" <<<"$depends" || fail "Depends lacks VTK: $depends"

step "dpkg-deb --contents"
dpkg-deb --contents "$deb" | tee "$report/contents.txt" | awk '{print $6}'
for f in ./usr/bin/qiv-studio ./usr/bin/zq-emulator ./usr/bin/zq-convert ./usr/libexec/qiv-studio/qiv-studio \
         ./usr/lib/x86_64-linux-gnu/wireshark/plugins/zq_lidar.lua ./usr/share/man/man1/zq-convert.1.gz \
         "./usr/share/qiv-studio/RI-R_User_Guide_v2.3.2(EN).pdf" \
         "./usr/share/qiv-studio/RI-R_User_Guide_v2.3.2(KOR).pdf" \
         ./usr/share/applications/qiv-studio.desktop \
         ./usr/share/icons/hicolor/48x48/apps/qiv-studio.png \
         ./usr/share/icons/hicolor/scalable/apps/qiv-studio.svg \
         ./usr/share/man/man1/qiv-studio.1.gz ./usr/share/doc/qiv-studio/copyright; do
  grep -qF " $f" "$report/contents.txt" || fail "$f is not in the package"
done
grep -q "./usr/share/qiv-studio/sample/" "$report/contents.txt" \
  || echo "note: no sample recording in the package (the build made none)"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$report/lintian.txt" \
  || fail "lintian reports errors (see above)"
echo "lintian: $(grep -c '^E:' "$report/lintian.txt" || true) errors, $(grep -c '^W:' "$report/lintian.txt" || true) warnings"

if [ "${QIV_SKIP_ROOT:-0}" = 1 ]; then
  step "clean-root installation skipped (QIV_SKIP_ROOT=1)"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || fail "the clean-root installation needs root (or set QIV_SKIP_ROOT=1)"

# ---- 3. a clean Debian 12 root ------------------------------------------------
cache=${QIV_ROOT_CACHE:-/var/cache/qiv-studio-check}
base="$cache/bookworm-minbase.tar"
# The Debian archive this machine's apt uses (QIV_DEBIAN_MIRROR overrides).
apt_uris=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
  | grep -E '^[[:space:]]*(URIs:|deb )' | grep -oE 'https?://[^[:space:]]+' || true)
mirror=${QIV_DEBIAN_MIRROR:-$(grep -E '/debian/?$' <<<"$apt_uris" | head -n 1 || true)}
security=$(grep -E '/debian-security/?$' <<<"$apt_uris" | head -n 1 || true)
[ -n "$mirror" ] || fail "no Debian archive in apt's sources (set QIV_DEBIAN_MIRROR)"
mkdir -p "$cache" /var/cache/apt/archives
if [ ! -s "$base" ]; then
  step "debootstrap bookworm (minbase) into the cache"
  tmp=$(mktemp -d)
  debootstrap --variant=minbase --cache-dir=/var/cache/apt/archives bookworm "$tmp" "$mirror" >"$report/debootstrap.log" 2>&1 \
    || { tail -n 20 "$report/debootstrap.log"; rm -rf "$tmp"; fail "debootstrap"; }
  tar -C "$tmp" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$tmp"
fi

chroot_dir=$(mktemp -d /var/tmp/qiv-clean-root.XXXXXX)
mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[$i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$chroot_dir"
}
trap cleanup EXIT
bind() { mkdir -p "$chroot_dir$2"; mount --bind "$1" "$chroot_dir$2"; mounts+=("$chroot_dir$2"); }

step "unpack a fresh root"
tar -C "$chroot_dir" -xf "$base"
{
  echo "deb $mirror bookworm main"
  echo "deb $mirror bookworm-updates main"
  [ -z "$security" ] || echo "deb $security bookworm-security main"
} >"$chroot_dir/etc/apt/sources.list"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
mount -t proc proc "$chroot_dir/proc"; mounts+=("$chroot_dir/proc")
bind /dev /dev
bind /var/cache/apt/archives /var/cache/apt/archives
cp "$deb" "$chroot_dir/tmp/"

step "apt-get install ./$(basename "$deb") (Depends only)"
chroot "$chroot_dir" apt-get -o APT::Sandbox::User=root update -qq
DEBIAN_FRONTEND=noninteractive chroot "$chroot_dir" apt-get -o APT::Sandbox::User=root install -y -q --no-install-recommends \
  "/tmp/$(basename "$deb")" >"$report/apt-install.log" 2>&1 \
  || { tail -n 30 "$report/apt-install.log"; fail "apt could not install the package"; }
grep -E '^(Setting up|Unpacking) ' "$report/apt-install.log" | wc -l | xargs echo "packages unpacked or set up:"
chroot "$chroot_dir" dpkg -s qiv-studio | grep -E '^(Status|Version)'
exec_line=$(grep '^Exec=' "$chroot_dir/usr/share/applications/qiv-studio.desktop" | cut -d= -f2)
[ -x "$chroot_dir/usr/bin/$exec_line" ] || fail "the desktop entry's command $exec_line is not installed"

step "start $exec_line in the clean root under Xvfb"
bind /tmp/.X11-unix /tmp/.X11-unix 2>/dev/null || true
"${NETNS[@]}" bash -c '
  root=$1; report=$2; cmd=$3
  n=73; while [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
  Xvfb :$n -screen 0 1600x1000x24 -nolisten tcp >"$report/xvfb.log" 2>&1 & xvfb=$!
  for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
  # chroot, env and the launcher all exec: $prog ends up as the program.
  chroot "$root" env -i DISPLAY=:$n HOME=/root LANG=C.UTF-8 PATH=/usr/bin:/bin "$cmd" \
    >"$report/program.log" 2>&1 & prog=$!
  shown=0
  for _ in $(seq 120); do
    if xwininfo -display :$n -root -tree 2>/dev/null | grep -q "\"QIV Studio\""; then shown=1; break; fi
    kill -0 $prog 2>/dev/null || break
    sleep 0.5
  done
  sleep 3
  if [ $shown = 1 ] && command -v import >/dev/null; then
    import -display :$n -window root "$report/installed.png" || true
  fi
  readlink "/proc/$prog/cwd" >"$report/program.cwd" 2>/dev/null || true
  kill $prog 2>/dev/null; wait $prog 2>/dev/null
  kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null
  [ $shown = 1 ]
' check "$chroot_dir" "$report" "$exec_line" || { cat "$report/program.log"; fail "the installed program showed no main window"; }
echo "main window shown; working directory: $(sed "s|^$chroot_dir||" "$report/program.cwd" 2>/dev/null)"
[ "$(sed "s|^$chroot_dir||" "$report/program.cwd" 2>/dev/null)" = /usr/share/qiv-studio ] \
  || fail "the launcher did not start the program in /usr/share/qiv-studio"
[ -f "$report/installed.png" ] && echo "screenshot: $report/installed.png"
step "package check passed"
