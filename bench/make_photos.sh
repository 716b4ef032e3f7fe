#!/usr/bin/env bash
# Makes COUNT distinct 12-megapixel JPEG photos (4000x3000, noisy like a real photo, about 5 MB
# each) in DIR, for the analysis benchmark. Photos already there are kept.
#   bench/make_photos.sh DIR [COUNT]
set -euo pipefail
dir=${1:?usage: make_photos.sh DIR [COUNT]}
count=${2:-200}
mkdir -p "$dir"
base="${dir%/}-base.jpg"  # beside the folder, so the run does not see it
if [ ! -s "$base" ]; then
  convert -size 4000x3000 gradient:steelblue-orange -attenuate 0.4 +noise Gaussian -quality 90 "$base"
fi
# Each photo differs by a coloured square, so no two share a digest.
seq 1 "$count" | xargs -P 4 -I{} sh -c '
  n={}; out=$(printf "%s/foto_%03d.jpg" "$1" "$n")
  [ -s "$out" ] && exit 0
  x=$(( (n * 137) % 3500 )); y=$(( (n * 71) % 2500 ))
  convert "$2" -fill "rgb($(( n % 256 )),$(( n * 7 % 256 )),$(( n * 13 % 256 )))" \
    -draw "rectangle $x,$y $((x + 400)),$((y + 400))" -quality 90 "$out.tmp.jpg"
  mv "$out.tmp.jpg" "$out"
' _ "$dir" "$base"
