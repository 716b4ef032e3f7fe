#!/usr/bin/env bash
# Fills DIR with COUNT links (foto_001.jpg ...) to the real photographs of
# plasma-workspace-wallpapers, each distinct photo larger than 1024 px in turn, for the analysis
# benchmark. The links are remade every time; nothing is copied.
#   bench/make_real_photos.sh DIR [COUNT]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=${1:?usage: make_real_photos.sh DIR [COUNT]}
count=${2:-200}
mapfile -t photos < <(cd "$here" && /usr/bin/python3 -c \
  'from compare_upload import real_photos; print("\n".join(real_photos()))')
[ ${#photos[@]} -gt 0 ] || exit 1
rm -rf "$dir"
mkdir -p "$dir"
for ((i = 0; i < count; i++)); do
  ln -s "${photos[i % ${#photos[@]}]}" "$(printf '%s/foto_%03d.jpg' "$dir" $((i + 1)))"
done
