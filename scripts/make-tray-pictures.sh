#!/usr/bin/env bash
# Draws the two tray pictures (44 x 44 RGBA PNG) from agent/assets/tray.svg: black for the
# normal picture, red #dc2626 for the alert picture. Needs rsvg-convert (librsvg2-bin) and
# optipng when available. The PNGs are kept in the repository and built into the program.
set -euo pipefail
cd "$(dirname "$0")/../agent/assets"
for pair in "normal:#000000" "alert:#dc2626"; do
  name=${pair%%:*}
  color=${pair#*:}
  sed "s/currentColor/${color}/" tray.svg | rsvg-convert -w 44 -h 44 -f png -o "tray-${name}.png"
  if command -v optipng >/dev/null; then optipng -quiet -o7 -strip all "tray-${name}.png"; fi
done
ls -l tray-*.png
