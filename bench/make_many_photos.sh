#!/usr/bin/env bash
# Fills DIR with COUNT links (foto_00001.jpg ...) to 100 small distinct photos (1600 x 1200,
# made once in DIR-small from the generated benchmark photos), for a run of very many photos whose
# cost is the program's own and not the decoder's. The links are remade every time.
#   bench/make_many_photos.sh DIR [COUNT]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=${1:?usage: make_many_photos.sh DIR [COUNT]}
count=${2:-20000}
"$here/make_photos.sh" "$here/out/photos" 100
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
small="$dir-small"  # absolute, so the links resolve from anywhere
mkdir -p "$small"
for n in $(seq -f '%03g' 1 100); do
  [ -s "$small/foto_$n.jpg" ] || convert "$here/out/photos/foto_$n.jpg" -resize 1600x1200 -quality 90 "$small/foto_$n.jpg"
done
rm -rf "$dir"
mkdir -p "$dir"
for ((i = 0; i < count; i++)); do
  ln -s "$small/$(printf 'foto_%03d.jpg' $((i % 100 + 1)))" "$(printf '%s/foto_%05d.jpg' "$dir" $((i + 1)))"
done
