#!/usr/bin/env bash
# Starts the real window on a private Xvfb display with a temporary home, checks that the probe
# page ran and reached the bridge, takes screenshots, closes the window and checks the process
# ended. Then the review list module scrolled far by script in the real web view, and the real
# page, when it is there, for a screenshot.
#   window-test.sh <mirelune> <xwin> <probe-resource-folder> <output-folder>
set -euo pipefail
mirelune=$1 xwin=$2 probe=$3 out=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
work=$(mktemp -d /tmp/mirelune-window-XXXXXX)
xvfb_pid="" app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # The web view's helper processes may still be writing their caches for a moment.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done
  return 0
}
trap cleanup EXIT
fail() { echo "window test: $*" >&2; for f in "$work"/*.log; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done; exit 1; }

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

export HOME="$work/home" APPDATA="$work/appdata" XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export NO_AT_BRIDGE=1
# No backend and no session bus of the caller: nothing real (accounts, keyring) is touched; the
# program gets a private session bus of its own (dbus-run-session), which ends with it.
unset MIRELUNE_SUPABASE_URL MIRELUNE_SUPABASE_ANON_KEY MIRELUNE_RESET_PAGE_URL DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"
# The system browser is a recorder here: links the window hands out land in opened.txt.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh\necho "$1" >>"%s"\n' "$work/opened.txt" >"$work/record-url"
chmod +x "$work/record-url"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$work/record-url" >"$XDG_DATA_HOME/applications/recorder.desktop"
printf '[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
# The desktop prefers dark: GNOME's setting in a key file, as a desktop without the portal keeps it.
export GSETTINGS_BACKEND=keyfile
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
printf "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n" >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"

wait_for_window() { # prints the id of the visible window titled exactly "Mirelune"
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name '^Mirelune$' 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

close_and_check() { # window id, name
  "$xwin" close "$1"
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then fail "$2: process still running after the window closed"; fi
  status=0; wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "$2: exit status $status"
}

# 1. The probe page: get_state through the injected bridge, a rejected unknown method, the
#    inline script blocked, an initState for every load, a queued event surviving a reload, and
#    the folder dialog (cancelled here) not holding up polling; it reports through save_setting
#    into the temporary settings file.
MIRELUNE_RESOURCE_DIR="$probe" dbus-run-session -- "$mirelune" >"$work/probe-out.log" 2>"$work/probe-err.log" &
app_pid=$!
win=$(wait_for_window) || fail "probe: no window titled Mirelune"
dialog=""
for _ in $(seq 300); do
  dialog=$(xdotool search --onlyvisible --name '^Kies een map$' 2>/dev/null | head -n1 || true)
  [ -n "$dialog" ] && break
  sleep 0.1
done
[ -n "$dialog" ] || fail "probe: the folder dialog never opened"
sleep 1  # the page polls on while the dialog is open
import -window root "$out/window-dialog.png"
xdotool windowfocus "$dialog"
xdotool key Escape
settings="$APPDATA/BeeldSchikker/settings.json"
for _ in $(seq 300); do grep -q window_probe "$settings" 2>/dev/null && break; sleep 0.1; done
grep -q window_probe "$settings" 2>/dev/null || fail "probe: the page never reached the bridge"
sleep 1  # let the answer be painted before the screenshot
import -window root "$out/window-probe.png"
node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const p = s.settings ? s.settings.window_probe : s.window_probe;
  const bad = [];
  if (!p) bad.push("no report");
  else {
    if (p.categories !== 5) bad.push(`categories ${p.categories}`);
    if (p.inline_blocked !== true) bad.push("inline script ran");
    if (typeof p.unknown !== "string" || p.unknown === "resolved" || p.unknown === "not an Error")
      bad.push(`unknown method gave ${p.unknown}`);
    const after = (p.after_reload || []).filter((name) => name === "initState");
    if (after.length !== 2) bad.push(`initState events after the reload: ${p.after_reload}`);
    if (!(p.polls_during_dialog > 0)) bad.push("polling stopped while the folder dialog was open");
    if (!Array.isArray(p.folders_after_cancel) || p.folders_after_cancel.length !== 0)
      bad.push(`a cancelled dialog added ${p.folders_after_cancel}`);
    if (p.stayed !== true) bad.push("a script took the window to another address");
    if (p.dark !== true) bad.push("the dark preference of the desktop did not reach the page");
  }
  if (bad.length) { console.error(bad.join("; ")); process.exit(1); }
' "$settings" || fail "probe: wrong report in $settings"
# A link the user clicks goes to the system browser; the scripted attempts went nowhere.
xdotool mousemove --sync 100 430 click 1
for _ in $(seq 50); do [ -s "$work/opened.txt" ] && break; sleep 0.1; done
[ "$(cat "$work/opened.txt" 2>/dev/null)" = "https://example.org/mirelune-probe" ] ||
  fail "probe: the clicked link did not go to the system browser exactly once: $(cat "$work/opened.txt" 2>/dev/null)"
info=$("$xwin" info "$win")
echo "$info"
grep -qx 'title=Mirelune' <<<"$info" || fail "probe: title"
grep -qx 'min=900x680' <<<"$info" || fail "probe: minimum size"
grep -qx 'maximised=1' <<<"$info" || fail "probe: not opened maximised"
# A second start with the same settings hands over to this window and ends without one of its own.
status=0; "$mirelune" >"$work/second-out.log" 2>"$work/second-err.log" || status=$?
[ "$status" -eq 0 ] && grep -q 'het venster is naar voren gehaald' "$work/second-err.log" ||
  fail "second start: status $status: $(cat "$work/second-err.log")"
[ "$(xdotool search --onlyvisible --name '^Mirelune$' | wc -l)" -eq 1 ] || fail "second start opened a window"
close_and_check "$win" probe

# 2. The review list module in the real web view: rows drawn where the page is scrolled, spacers
#    as tall as the rows they stand for, and a field being typed in kept over a far scroll.
list="$work/list"
mkdir -p "$list/ui/js"
cp "$here/../fixtures/window-list/"* "$list/ui/"
cp "$here/../../ui/js/review-list.js" "$here/../../ui/js/dom.js" "$list/ui/js/"
MIRELUNE_RESOURCE_DIR="$list" dbus-run-session -- "$mirelune" >"$work/list-out.log" 2>"$work/list-err.log" &
app_pid=$!
win=$(wait_for_window) || fail "list: no window titled Mirelune"
for _ in $(seq 300); do grep -q window_list "$settings" 2>/dev/null && break; sleep 0.1; done
grep -q window_list "$settings" 2>/dev/null || fail "list: the page never reported"
import -window root "$out/window-list.png"
node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const r = s.settings ? s.settings.window_list : s.window_list;
  const bad = [];
  if (!r || r.error) bad.push(`no report: ${r && r.error}`);
  else {
    for (const p of r.places) {
      if (!p.covered) bad.push(`rows do not cover the view at ${p.part}`);
      if (!(p.drawn < 100)) bad.push(`${p.drawn} rows drawn at ${p.part}`);
      if (Math.abs(p.height - r.expected_height) > 1) bad.push(`list ${p.height} px high at ${p.part}, rows ${r.expected_height}`);
    }
    if (r.focus_kept !== true) bad.push("the field being typed in lost its focus or text");
  }
  if (bad.length) { console.error(bad.join("; ")); process.exit(1); }
' "$settings" || fail "list: $(node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(JSON.stringify((s.settings||s).window_list))' "$settings")"
# End, pressed as a person does: the window animates it, while the list measures rows on the way.
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key End
for _ in $(seq 300); do grep -q window_list_end "$settings" 2>/dev/null && break; sleep 0.1; done
import -window root "$out/window-list-end.png"
node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const r = (s.settings || s).window_list_end;
  if (!r) { console.error("no report after End"); process.exit(1); }
  if (!r.still || Math.abs(r.short) > 1) { console.error(`End stopped ${r.short} px short of the end`); process.exit(1); }
' "$settings" || fail "list: End"
close_and_check "$win" list

# 3. The real page, for a look at it in the real window.
if [ -f "$(dirname "$mirelune")/ui/index.html" ]; then
  dbus-run-session -- "$mirelune" >"$work/page-out.log" 2>"$work/page-err.log" &
  app_pid=$!
  win=$(wait_for_window) || fail "page: no window titled Mirelune"
  sleep 3
  import -window root "$out/window-page.png"
  close_and_check "$win" page
fi
echo "window test passed; screenshots in $out"
