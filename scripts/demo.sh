#!/usr/bin/env bash
# demo.sh: installs what is missing, builds the client, and shows it against a local demo
# service and local trojan nodes (scripts/demo-window.py).
# On a desktop (DISPLAY or WAYLAND_DISPLAY set) the window opens for the user, with its own
# settings and data under build/demo/home; the system proxy it sets while connected is the
# desktop's own and is put back when the client quits or this script is interrupted.
# Without a display it runs the same flow by itself on a private X server (Xvfb), session
# bus, keyring and GSettings store: sign in, connect, open the connection log from the tray
# menu, disconnect, quit; it saves screenshots under build/demo/screenshots and prints a
# summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ $# -ne 0 ]; then
    echo "usage: $0   (the connection diagnostic is scripts/diagnose-demo.sh)" >&2
    exit 2
fi

scripts/setup.sh
BRALLENVOX_BUILD_TARGETS="brallenvox demonode" scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin="$root/build/bin"
home="$root/build/demo/home"
out="$root/build/demo/screenshots"
# Each run starts from a signed-out client with no remembered settings.
rm -rf "$home" "$out"
mkdir -p "$home" "$out"
chmod 700 "$home"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec python3 scripts/demo-window.py --desktop --bin "$bin" --source "$root" --home "$home" --out "$out"
fi

# A private session bus with its own unlocked keyring (the login window's remembered
# password) and a keyfile GSettings store under the demo home. The private session plays a
# GNOME desktop, whose programs read that store.
export GSETTINGS_BACKEND=keyfile HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" XDG_CURRENT_DESKTOP=GNOME
mkdir -p -m 700 "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
# A tray host (trayer) in the top right corner lets the demo open the connection log from
# the tray menu.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" sh -c '
    echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    host=
    if command -v trayer >/dev/null 2>&1; then
        trayer --edge top --align right --widthtype pixel --width 200 --height 32 --transparent false &
        host=$!
        tries=0
        until xdotool search --classname trayer >/dev/null 2>&1 || [ "$tries" -gt 100 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
        [ "$tries" -le 100 ] && export BRALLENVOX_DEMO_TRAY=1
    fi
    status=0
    python3 "$@" || status=$?
    [ -n "$host" ] && kill "$host" 2>/dev/null
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
          | awk "/uint32/ { print \$2 }")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    exit $status' sh scripts/demo-window.py --headless --bin "$bin" --source "$root" --home "$home" --out "$out"
