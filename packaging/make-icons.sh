#!/usr/bin/env bash
# Renders the desktop icons (hicolor theme sizes) from the logo drawing
# resources/logo/mark.svg with rsvg-convert (Debian: librsvg2-bin). The PNGs
# are kept in the repository so that a build needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" ../resources/logo/mark.svg \
    -o "icons/hicolor/${size}x${size}/apps/qiv-studio.png"
done
mkdir -p icons/hicolor/scalable/apps
cp ../resources/logo/mark.svg icons/hicolor/scalable/apps/qiv-studio.svg
