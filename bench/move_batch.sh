#!/usr/bin/env bash
# Makes a few benchmark photos (once), builds bench_move_batch and runs it on the disk of the
# build folder.
#   bench/move_batch.sh [BUILD_DIR] [-- extra arguments for the program]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
"$here/bench/make_photos.sh" "$here/bench/out/move-photos" 20
cmake --build "$build" -j4 --target bench_move_batch
"$build/bench/bench_move_batch" --photos "$here/bench/out/move-photos" "$@"
