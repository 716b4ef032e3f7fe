#!/usr/bin/env bash
# Applies the profiles migration to a scratch PostgreSQL (the Debian package) with a stand-in for
# the hosted auth schema, and checks the trigger, the grants and the row-level rules, both as a
# project created today and as an older one.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "migration-test: PostgreSQL server binaries not found (scripts/setup installs postgresql)" >&2
  exit 1
fi
work=$(mktemp -d /tmp/mirelune-pg.XXXXXX)
chmod 755 "$work"
as=()
# PostgreSQL refuses to run as root: use its own account then.
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || { echo "migration-test: running as root and no postgres user" >&2; exit 1; }
  chown postgres "$work"
  as=(runuser -u postgres --)
fi
cleanup() {
  "${as[@]}" "$bin/pg_ctl" -D "$work/db" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"${as[@]}" "$bin/initdb" -D "$work/db" -U postgres -A trust -E UTF8 --locale=C --no-sync >"$work/initdb.log" 2>&1 ||
  { cat "$work/initdb.log" >&2; exit 1; }
started=""
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 30000))
  if "${as[@]}" "$bin/pg_ctl" -D "$work/db" -w -t 30 -l "$work/server.log" \
      -o "-p $port -k $work -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null 2>&1; then
    started=yes
    break
  fi
done
[ -n "$started" ] || { echo "migration-test: PostgreSQL did not start" >&2; cat "$work/server.log" >&2; exit 1; }

psql=("$bin/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -v ON_ERROR_STOP=1)
migrations=("$here"/backend/supabase/migrations/*.sql)
# A project created today grants new tables to nobody; an older one granted them everything.
# The migrations must leave both with the same rights.
"${psql[@]}" -d postgres -c "create database older_project" >/dev/null
for db in postgres older_project; do
  "${psql[@]}" -d "$db" -f "$here/tests/backend/auth-standin.sql"
  if [ "$db" = older_project ]; then
    "${psql[@]}" -d "$db" -c "alter default privileges in schema public grant all on tables to anon, authenticated"
  fi
  for m in "${migrations[@]}"; do "${psql[@]}" -d "$db" -f "$m"; done
  echo "$db:"
  "${psql[@]}" -d "$db" -t -A -f "$here/tests/backend/migration-checks.sql"
done
