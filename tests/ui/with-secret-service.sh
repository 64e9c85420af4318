#!/bin/sh
# with-secret-service.sh PROGRAM [ARGS...]: runs PROGRAM on a private D-Bus session bus
# with a fresh, unlocked GNOME keyring as its Secret Service, under a throwaway home,
# so tests never see the user's own keyring.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
# An empty line as the unlock password: without it no login keyring is created.
dbus-run-session -- sh -c 'echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
