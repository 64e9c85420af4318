#!/bin/sh
# with-secret-service.sh PROGRAM [ARGS...]: runs PROGRAM on a private D-Bus session bus
# with a fresh, unlocked GNOME keyring as its Secret Service, under a throwaway home,
# so tests never see the user's own keyring. Exits with PROGRAM's status, or fails at
# once, naming the tool, when one is missing or the keyring does not come up: the keyring
# cases must fail there, not pass for cases that never ran.
set -eu
for tool in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAILED: $tool is not installed; scripts/setup.sh installs it" >&2
        exit 1
    fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
# An empty line as the unlock password: without it no login keyring is created. The
# daemon detaches, so it is found through the bus name it owns (asked until it is taken)
# and stopped afterwards.
dbus-run-session -- sh -c '
    echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    tries=0
    pid=
    while [ -z "$pid" ] && [ "$tries" -le 100 ]; do
        [ "$tries" -gt 0 ] && sleep 0.1
        tries=$((tries + 1))
        pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
              | awk "/uint32/ { print \$2 }")
    done
    if [ -z "$pid" ]; then
        echo "FAILED: gnome-keyring-daemon did not take the Secret Service name on the session bus" >&2
        exit 1
    fi
    status=0
    "$@" || status=$?
    kill "$pid" 2>/dev/null
    exit $status' sh "$@"
