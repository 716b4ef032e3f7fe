#!/usr/bin/env bash
# Fills DIR with COUNT names (foto_001.jpg ...) for the real photographs of
# plasma-workspace-wallpapers, each distinct photo larger than 1024 px in turn, for the analysis
# benchmark: hard links where the file system allows, copies otherwise (an analysis leaves out
# symbolic links). They are remade every time.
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
  src=${photos[i % ${#photos[@]}]}
  dst=$(printf '%s/foto_%03d.jpg' "$dir" $((i + 1)))
  ln "$src" "$dst" 2>/dev/null || cp "$src" "$dst"
done
