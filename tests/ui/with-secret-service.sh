#!/bin/sh
# with-secret-service.sh PROGRAM [ARGS...]: runs PROGRAM on a private D-Bus session bus
# with a fresh, unlocked GNOME keyring as its Secret Service, under a throwaway home,
# so tests never see the user's own keyring. Exits with PROGRAM's status.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
# An empty line as the unlock password: without it no login keyring is created. The
# daemon detaches, so it is found through the bus name it owns and stopped afterwards.
dbus-run-session -- sh -c '
    echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    status=0
    "$@" || status=$?
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
          | awk "/uint32/ { print \$2 }")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    exit $status' sh "$@"
