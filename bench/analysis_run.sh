#!/usr/bin/env bash
# Makes the benchmark photos (once), builds bench_analysis_run and runs it.
#   bench/analysis_run.sh [BUILD_DIR] [-- extra arguments for the program]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
"$here/bench/make_photos.sh" "$here/bench/out/photos" 200
cmake --build "$build" -j4 --target bench_analysis_run
"$build/bench/bench_analysis_run" --photos "$here/bench/out/photos" "$@"
