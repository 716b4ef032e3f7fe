#!/usr/bin/env bash
# Builds the Debian package of a build folder with cpack and installs it with dpkg, then runs the
# installed program as install-test.sh does, and removes the package again.
# dpkg installs into a scratch root of its own (--root, with an empty package database), never
# into this machine's /usr: CI runs the tests as root on the machine itself, and a real install
# there would replace or leave behind files of the system. The dependencies that --root cannot
# check are checked against this machine's installed packages instead.
#   package-test.sh <build-folder>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/mirelune-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = mirelune ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libvips42 libcurl4; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Every dependency (the first of each choice) must be satisfied on the machine that built it.
while read -r dep; do
  [ -n "$dep" ] || continue
  name=${dep%% *}
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
    fail "dependency $name is not installed here"
done < <(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/^ *//')

# Lintian at its default level: no error and no warning.
command -v lintian >/dev/null || fail "lintian is missing (scripts/setup installs it)"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# --path-include undoes any path-exclude of this machine's dpkg configuration (Docker images drop
# manual pages), so the scratch root holds what a normal system would.
dpkg_root=(dpkg "--root=$root" --force-depends --force-not-root "--path-include=*" --log=/dev/null)
"${dpkg_root[@]}" --install "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --install failed"; }
"${dpkg_root[@]}" --status mirelune | grep -qx 'Status: install ok installed' || fail "not installed"

bash "$here/install-test.sh" --root "$root" "$build" || fail "the installed package does not work"

# The distribution's hardening: relocations read-only and bound at start, stack protection,
# fortified library calls.
program="$root/usr/lib/mirelune/mirelune"
readelf -lW "$program" | grep -q GNU_RELRO || fail "no RELRO"
readelf -dW "$program" | grep -qE 'BIND_NOW|FLAGS.*NOW' || fail "not linked with BIND_NOW"
symbols=$(readelf --dyn-syms -W "$program")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"
grep -qE ' __[a-z0-9_]+_chk(@| )' <<<"$symbols" || fail "no fortified calls"

"${dpkg_root[@]}" --purge mirelune >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
left=$( (find "$root/usr" -type f -o -type l -o -path "$root/usr/lib/mirelune" 2>/dev/null || true) | head -5)
[ -z "$left" ] || fail "left behind after removal: $left"
echo "package test passed ($(basename "$deb"))"
