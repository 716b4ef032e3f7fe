#!/usr/bin/env bash
# The upload image of a 12-megapixel HEIC photo against a JPEG of the same photo and size:
# time per photo and the process's peak memory, in interleaved pairs; then the same for the review
# list's thumbnails. Made once from photographs of the setup's wallpaper packages (4000 × 3000),
# HEIC by libheif's own encoder with a 320 px thumbnail stored beside the photo, as phones do.
#   bench/heic_upload.sh [BUILD_DIR] [PAIRS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
pairs=${2:-5}
bench="$build/bench/bench_upload_image"
[ -x "$bench" ] || { echo "heic_upload: $bench is missing (build the benchmarks)" >&2; exit 1; }
out="$here/bench/out/heic-phone-photos"
if [ ! -d "$out" ]; then
  mkdir -p "$out.tmp"
  for name in Flow Honeywave Altai; do
    src=$(ls /usr/share/wallpapers/$name/contents/images/5120x2880.* | head -n1)
    convert "$src" -resize 4000x3000^ -gravity center -extent 4000x3000 -quality 92 "$out.tmp/$name.jpg"
    heif-enc -q 80 -t 320 -o "$out.tmp/$name.heic" "$out.tmp/$name.jpg" >/dev/null
  done
  mv "$out.tmp" "$out"
fi

# One run: median ms per photo (the benchmark's own line) and peak RSS in MB.
run() {
  local log
  log=$(mktemp)
  /usr/bin/time -f '%M' -o "$log.rss" "$bench" --rounds 3 "$@" >"$log" 2>&1
  local ms rss
  ms=$(grep -oE 'median_ms=[0-9.]+' "$log" | cut -d= -f2 | head -n1)
  rss=$(( $(cat "$log.rss") / 1024 ))
  rm -f "$log" "$log.rss"
  echo "$ms $rss"
}

table() {
  local what=$1
  shift
  echo "$what"
  printf '%-6s %12s %10s %12s %10s %10s %10s\n' pair "jpeg ms" "jpeg MB" "heic ms" "heic MB" "time ×" "memory ×"
  for ((i = 1; i <= pairs; i++)); do
    read -r jms jrss < <(run "$@" "$out"/*.jpg)
    read -r hms hrss < <(run "$@" "$out"/*.heic)
    printf '%-6s %12s %10s %12s %10s %10.2f %10.2f\n' "$i" "$jms" "$jrss" "$hms" "$hrss" \
      "$(echo "$hms / $jms" | bc -l)" "$(echo "$hrss / $jrss" | bc -l)"
  done
}
uptime
table "upload images (1024 px)"
table "review thumbnails (120 px)" --thumbnail
echo "goal for the upload image: time × and memory × at most 1.5"
