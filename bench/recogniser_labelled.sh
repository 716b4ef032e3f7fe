#!/usr/bin/env bash
# Scores the offline recogniser on the labelled package photos (bench/recogniser_labels.json),
# per kind, against the goals; --distinct adds how often names repeat over all package images.
#   bench/recogniser_labelled.sh [--verbose] [--distinct] [--workers N]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export DENO_DIR="$here/bench/out/deno" DENO_NO_UPDATE_CHECK=1 NO_COLOR=1
exec "$here/node_modules/.bin/deno" run --quiet --no-remote --cached-only --no-lock --node-modules-dir=manual -A \
  "$here/bench/recogniser_labelled.ts" "$@"
