#!/usr/bin/env bash
# Makes upload-sized JPEGs of the photographs from the setup's photo packages (once) and measures
# the local backend's classify-photo with the recogniser against the colour classifier.
#   bench/recogniser.sh [--photos N] [--rounds R] [--cores C] [--levels 1,2,4]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$here/bench/out/recogniser-photos"
if [ ! -d "$out" ]; then
  mkdir -p "$out.tmp"
  for f in /usr/share/doc/opencv-doc/examples/data/{messi5.jpg,basketball1.png,home.jpg,squirrel_cls.jpg,fruits.jpg,building.jpg,aero1.jpg,baboon.jpg} \
      /usr/share/doc/opencv-doc/examples/hfs/data/000.jpg \
      /usr/lib/python3/dist-packages/skimage/data/{astronaut,chelsea,coffee,motorcycle_right}.png \
      /usr/share/backgrounds/mate/nature/*.jpg; do
    name=$(basename "$f"); name=${name%.*}
    convert "$f" -resize '1024x1024>' -strip -quality 85 "$out.tmp/$name.jpg"
  done
  mv "$out.tmp" "$out"
fi
export DENO_DIR="$here/bench/out/deno" DENO_NO_UPDATE_CHECK=1 NO_COLOR=1
exec "$here/node_modules/.bin/deno" run --quiet --no-remote --cached-only --no-lock --node-modules-dir=manual -A \
  "$here/bench/recogniser_throughput.ts" "$out" "$@"
