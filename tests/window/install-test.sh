#!/usr/bin/env bash
# Installs the build into a temporary root and starts the installed program through its link on
# the PATH in browser mode: it must find its ui folder and answer the bridge.
#   install-test.sh <build-folder>
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/mirelune-install-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root="$work/root/usr"
for f in bin/mirelune lib/mirelune/mirelune lib/mirelune/ui/index.html lib/mirelune/ui/favicon.ico \
         share/applications/mirelune.desktop share/icons/hicolor/256x256/apps/mirelune.png; do
  [ -e "$root/$f" ] || fail "missing $f"
done
[ -L "$root/bin/mirelune" ] || fail "bin/mirelune is not a link"
[ ! -e "$root/lib/mirelune/ui/assets/src" ] || fail "drawing sources were installed"
desktop="$root/share/applications/mirelune.desktop"
grep -qx 'Exec=mirelune' "$desktop" || fail "desktop entry: Exec"
grep -qx 'Icon=mirelune' "$desktop" || fail "desktop entry: Icon"
grep -qx 'Name=Mirelune' "$desktop" || fail "desktop entry: Name"

mkdir -p "$work/home"
# No backend and no session bus of the caller: nothing real (accounts, keyring) is touched.
unset MIRELUNE_SUPABASE_URL MIRELUNE_SUPABASE_ANON_KEY MIRELUNE_RESET_PAGE_URL DBUS_SESSION_BUS_ADDRESS
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" APPDATA="$work/home" \
  "$root/bin/mirelune" --browser --no-open >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.1; done
address=$(head -n1 "$work/out")
[[ "$address" =~ ^http://127\.0\.0\.1:[0-9]+/index\.html#token=[0-9a-f]{64}$ ]] ||
  fail "first line is '$address'"
node -e '
  const address = new URL(process.argv[1]);
  const token = address.hash.slice("#token=".length);
  (async () => {
    const page = await fetch(new URL("/index.html", address));
    if (page.status !== 200 || !(await page.text()).includes("app.js")) throw new Error("page not served");
    const answer = await fetch(new URL("/api/call", address), {
      method: "POST",
      headers: { "X-Mirelune-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify({ method: "get_state", args: [] }),
    }).then((r) => r.json());
    if (answer.ok !== true || !Array.isArray(answer.result.categories)) throw new Error(JSON.stringify(answer));
  })().catch((e) => { console.error(e.message); process.exit(1); });
' "$address" || fail "installed program does not serve its page"
kill -TERM "$pid"
status=0; wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "install test passed"
