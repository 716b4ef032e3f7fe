#!/usr/bin/env bash
# Makes the benchmark photos (once), builds bench_analysis_run and runs it.
#   bench/analysis_run.sh [--real] [BUILD_DIR] [-- extra arguments for the program]
# --real: on the real photographs of plasma-workspace-wallpapers, taken in turn, instead of the
# generated 12-megapixel ones.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
real=false
if [ "${1:-}" = "--real" ]; then
  real=true
  shift
fi
build=${1:-$here/build}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
if $real; then
  photos=$here/bench/out/photos-real
  "$here/bench/make_real_photos.sh" "$photos" 200
else
  photos=$here/bench/out/photos
  "$here/bench/make_photos.sh" "$photos" 200
fi
cmake --build "$build" -j4 --target bench_analysis_run
"$build/bench/bench_analysis_run" --photos "$photos" "$@"
