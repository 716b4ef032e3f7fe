#!/usr/bin/env bash
# Installs the build into a temporary root, checks the layout and the metadata files, and starts
# the installed program through its link on the PATH in browser mode: it must find its ui folder
# under the shared-data folder and answer the bridge.
#   install-test.sh <build-folder>            (cmake --install into a temporary root)
#   install-test.sh --root <root> <build>     (an installation that is already there, e.g. of the .deb)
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

if [ "$build" = --root ]; then
  root="$2/usr"
else
  DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
  root="$work/root/usr"
fi
for f in bin/mirelune lib/mirelune/mirelune share/mirelune/ui/index.html share/mirelune/ui/favicon.ico \
         share/mirelune/ui/assets/mirelune-light.png share/applications/mirelune.desktop \
         share/icons/hicolor/scalable/apps/mirelune.svg share/metainfo/nl.mirelune.Mirelune.metainfo.xml \
         share/man/man1/mirelune.1.gz share/doc/mirelune/copyright; do
  [ -e "$root/$f" ] || fail "missing $f"
done
for size in 16 22 24 32 48 64 128 256 512; do
  icon="$root/share/icons/hicolor/${size}x${size}/apps/mirelune.png"
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}" ] || fail "icon $size: not a ${size}x${size} PNG"
done
[ -L "$root/bin/mirelune" ] || fail "bin/mirelune is not a link"
[ ! -e "$root/lib/mirelune/ui" ] || fail "the page was installed beside the program"
[ ! -e "$root/share/mirelune/ui/assets/src" ] || fail "drawing sources were installed"
desktop="$root/share/applications/mirelune.desktop"
grep -qx 'Exec=mirelune' "$desktop" || fail "desktop entry: Exec"
grep -qx 'Icon=mirelune' "$desktop" || fail "desktop entry: Icon"
grep -qx 'Name=Mirelune' "$desktop" || fail "desktop entry: Name"
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
appstreamcli validate --no-net "$root/share/metainfo/nl.mirelune.Mirelune.metainfo.xml" >"$work/appstream" 2>&1 ||
  { cat "$work/appstream" >&2; fail "metainfo does not validate"; }
zcat "$root/share/man/man1/mirelune.1.gz" | man -l - >/dev/null 2>"$work/man" && [ ! -s "$work/man" ] ||
  { cat "$work/man" >&2; fail "manual page does not format cleanly"; }

# The command line: help and version on standard output, a wrong option on standard error.
status=0; "$root/bin/mirelune" --help >"$work/help" 2>"$work/help-err" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/help-err" ] && grep -q -- '--browser' "$work/help" || fail "--help (status $status)"
version=$("$root/bin/mirelune" --version) || fail "--version failed"
[[ "$version" =~ ^mirelune\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version'"
status=0; "$root/bin/mirelune" --bestaat-niet >"$work/bad" 2>"$work/bad-err" || status=$?
[ "$status" -eq 2 ] && [ ! -s "$work/bad" ] && grep -q -- '--bestaat-niet' "$work/bad-err" || fail "a wrong option (status $status)"

mkdir -p "$work/home/BeeldSchikker" "$work/inbox"
# Another user's register beside the program, as an older version run as root left it: this user
# must not see their photo skipped for it.
if [ -w "$root/lib/mirelune" ]; then
  shared_register="$root/lib/mirelune/processed.json"
  printf '["a.jpg"]\n' >"$shared_register"
fi
printf 'geen foto\n' >"$work/inbox/a.jpg"
printf '{"inbox_folders": ["%s"], "selected_inbox_folders": ["%s"]}\n' "$work/inbox" "$work/inbox" \
  >"$work/home/BeeldSchikker/settings.json"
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
    // The installed copy reads the register of this user alone, so the photo is analysed.
    const call = (method, args = []) => fetch(new URL("/api/call", address), {
      method: "POST",
      headers: { "X-Mirelune-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify({ method, args }),
    }).then((r) => r.json());
    const started = await call("start_analyze");
    if (started.ok !== true || started.result?.error) throw new Error(JSON.stringify(started));
    let ended = false;
    for (let i = 0; i < 600 && !ended; i++) {
      const polled = await call("poll_events");
      ended = (polled.result ?? []).some((e) => e.event === "reviewReady" || e.event === "analyzeError");
      if (!ended) await new Promise((r) => setTimeout(r, 50));
    }
    if (!ended) throw new Error("the analysis did not end");
    const log = JSON.stringify((await call("get_log")).result);
    if (log.includes("Al verwerkt, overgeslagen: a.jpg")) throw new Error("skipped for a register beside the program");
    if (!log.includes("a.jpg")) throw new Error(`the photo was not analysed: ${log}`);
  })().catch((e) => { console.error(e.message); process.exit(1); });
' "$address" || fail "installed program does not serve its page"
kill -TERM "$pid"
status=0; wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
if [ -n "${shared_register:-}" ]; then rm -f "$shared_register"; fi
echo "install test passed"
