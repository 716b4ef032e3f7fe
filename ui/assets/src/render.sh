#!/usr/bin/env bash
# Rasterises the logos and the icon from the SVG sources beside this script (ImageMagick).
# Run again after editing an SVG; the PNG and ICO files are committed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for v in light dark; do
  convert -background none -density 192 "mirelune-$v.svg" -resize 256x256 -depth 8 "../mirelune-$v.png"
done
convert -background none -density 192 mirelune-light.svg -define icon:auto-resize=64,48,32,16 ../../favicon.ico
