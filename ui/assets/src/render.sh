#!/usr/bin/env bash
# Rasterises the logos, the page's icon and the desktop icons from the SVG sources beside this
# script (ImageMagick). Run again after editing an SVG; the PNG and ICO files are committed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for v in light dark; do
  convert -background none -density 192 "mirelune-$v.svg" -resize 256x256 -depth 8 "../mirelune-$v.png"
done
convert -background none -density 192 mirelune-light.svg -define icon:auto-resize=64,48,32,16 ../../favicon.ico
# The desktop's icon theme: the usual sizes, each from the drawing, plus the drawing itself.
icons=../../../data/icons/hicolor
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$icons/${size}x${size}/apps"
  convert -background none -density 384 mirelune-light.svg -resize "${size}x${size}" -depth 8 -strip \
    "$icons/${size}x${size}/apps/mirelune.png"
done
mkdir -p "$icons/scalable/apps"
cp mirelune-light.svg "$icons/scalable/apps/mirelune.svg"
