#!/usr/bin/env bash
# Renders the logo pictures under resources/icon/ from the SVG sources in
# resources/logo/ (needs rsvg-convert from librsvg2-bin). The rendered files
# are kept in the repository so that a build needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")/../resources"
rsvg-convert -w 256 -h 256 logo/mark.svg -o icon/navrix_logo_help.png
rsvg-convert -w 640 -h 300 logo/splash.svg -o icon/navrix_logo_main.png
rsvg-convert -w 64 -h 64 logo/mark.svg -o /tmp/qiv_mark64.png
# An .ico holding one PNG picture (the format allows PNG payloads).
python3 - /tmp/qiv_mark64.png icon/navrix_logo.ico <<'PY'
import struct, sys
png = open(sys.argv[1], 'rb').read()
header = struct.pack('<HHH', 0, 1, 1)
entry = struct.pack('<BBBBHHII', 64, 64, 0, 0, 1, 32, len(png), 6 + 16)
open(sys.argv[2], 'wb').write(header + entry + png)
PY
