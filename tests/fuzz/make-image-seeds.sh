#!/usr/bin/env bash
# Small photos of each format the program reads, some with an EXIF date, as the image target's
# seeds. Made fresh with ImageMagick and exiftool rather than kept as binaries.
set -euo pipefail
out=$1
mkdir -p "$out"
convert -size 64x48 plasma:fractal -seed 7 "$out/plasma.jpg"
convert -size 64x48 gradient:red-blue -interlace JPEG "$out/progressive.jpg"
convert -size 40x30 gradient:white-black -colorspace Gray "$out/grey.jpg"
convert -size 32x32 xc:green -alpha set -channel A -evaluate set 50% "$out/alpha.png"
convert -size 32x24 plasma: "$out/plasma.webp"
convert -size 16x16 xc:yellow -type palette BMP3:"$out/palette.bmp"
convert -size 16x16 xc:navy -compress RLE BMP3:"$out/rle.bmp"
exiftool -q -overwrite_original -DateTime='2024:06:01 12:30:00' "$out/plasma.jpg"
exiftool -q -overwrite_original -DateTime='2023:12:24 18:00:00' "$out/alpha.png"
# A phone photo: HEIF with its date in the Exif item, which the program's own reader walks to.
heif-enc -q 50 -o "$out/dated.heic" "$out/plasma.jpg" >/dev/null
