#!/usr/bin/env bash
# Puts every Debian package QIV Studio needs on the machine. Idempotent: when
# everything is already installed it only checks and returns.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  qtbase5-dev qttools5-dev-tools libqt5opengl5-dev libqt5svg5-dev
  libpcl-dev pcl-tools libvtk9-qt-dev
  libopencv-dev nlohmann-json3-dev libboost-dev libboost-system-dev
  python3-qdarkstyle
  xvfb xauth x11-utils
  libbenchmark-dev libgtest-dev clang libclang-rt-14-dev
  tshark zlib1g-dev
  iproute2 util-linux
  poppler-utils fonts-dejavu-core fonts-noto-cjk
  lintian debootstrap desktop-file-utils imagemagick
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
