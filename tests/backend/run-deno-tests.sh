#!/usr/bin/env bash
# Runs the backend's own tests (local backend and classify-photo) with deno test, offline.
#   tests/backend/run-deno-tests.sh [CACHE_DIR] [deno test arguments...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
deno="$here/node_modules/.bin/deno"
[ -x "$deno" ] || { echo "run-deno-tests: $deno is missing; run scripts/setup first" >&2; exit 1; }
cache=${1:-}
shift || true
if [ -z "$cache" ]; then cache=$(mktemp -d); trap 'rm -rf "$cache"' EXIT; fi
mkdir -p "$cache"
export DENO_DIR="$cache/deno" DENO_NO_UPDATE_CHECK=1 NO_COLOR=1
# A model configured in the developer's shell must not take part in the tests.
unset VISION_API_URL VISION_API_KEY VISION_MODEL MIRELUNE_LOCAL_REDIRECTS
tmp=${TMPDIR:-/tmp}
cd "$here"
exec "$deno" test --no-remote --cached-only --no-lock --no-prompt --node-modules-dir=manual --parallel \
  --allow-net=127.0.0.1 "--allow-read=$here,$tmp" "--allow-write=$tmp" \
  "--allow-run=$here/scripts/local-backend,/usr/bin/convert" \
  --allow-env=HOME,XDG_DATA_HOME,VISION_API_URL,VISION_API_KEY,VISION_MODEL,SUPABASE_URL,SUPABASE_ANON_KEY,SUPABASE_PUBLISHABLE_KEYS,SUPABASE_PUBLISHABLE_KEY \
  "$@" backend/
