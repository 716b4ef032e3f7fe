#!/usr/bin/env bash
# Builds the program and times the history screen with 100 batches of 500 photos.
#   bench/history_page.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" -j4 --target mirelune
MIRELUNE_BUILD_DIR=$build node "$here/bench/history_page.mjs"
