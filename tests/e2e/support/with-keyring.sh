#!/bin/sh
# Runs a command in a private D-Bus session that offers an unlocked Secret Service
# (gnome-keyring, its keyring files under the command's HOME).
exec dbus-run-session -- sh -c 'printf "e2e" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' keyring "$@"
