#!/usr/bin/env bash
# Runs a test program inside a private D-Bus session with an unlocked GNOME Keyring, so the
# Secret Service tests use a real store without touching the user's own keyrings.
#   run-with-keyring.sh PROGRAM [ARGS...]
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export MIRELUNE_TEST_SECRET_SERVICE=1
# The daemons end with the private bus when the test program is done.
exec dbus-run-session -- bash -c '
  # The daemon creates and unlocks a keyring with this throwaway password.
  echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' bash "$@"
