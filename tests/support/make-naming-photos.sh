#!/usr/bin/env bash
# The naming tests' photos, with real EXIF blocks written by exiftool into images made by
# ImageMagick, in the folder given: made once per suite on Linux, and by the Windows build for
# its tests under wine, which cannot start these tools.
set -euo pipefail
p="${1:?folder}/"
mkdir -p "$p"
make=(convert -size 16x12 xc:orange)
for name in dated.jpg dated.png dated.webp original.jpg nine.jpg slash.jpg ten.jpg; do
  make+=(-write "$p$name")
done
"${make[@]}" "${p}plain.bmp"
# One exiftool start for all files; '#' writes a value as given, without its date checks.
exiftool '-IFD0:ModifyDate#=2023:07:15 10:20:30' "${p}dated.jpg" "${p}dated.png" "${p}dated.webp" \
  -execute '-ExifIFD:DateTimeOriginal=2023:07:15 10:20:30' "${p}original.jpg" \
  -execute '-IFD0:ModifyDate#=2023:07:1' "${p}nine.jpg" \
  -execute '-IFD0:ModifyDate#=20/../..:00 00:00:00' "${p}slash.jpg" \
  -execute '-IFD0:ModifyDate#=abcd:ef:gh' "${p}ten.jpg" \
  -common_args -q -overwrite_original
