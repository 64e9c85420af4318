#!/bin/sh
# with-tray-host.sh PROGRAM [ARGS...]: runs PROGRAM as a desktop program (xcb) on a private
# X server whose notification area is a real tray host (trayer), on a private D-Bus session
# bus. Exits with PROGRAM's status, or fails at once, naming the tool, when one is missing:
# a test that could not run must not count as passed.
set -eu
for tool in xvfb-run Xvfb xauth trayer xdotool dbus-run-session dbus-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAILED: $tool is not installed; scripts/setup.sh installs it" >&2
        exit 1
    fi
done
# The tray host's strip, in the top right corner of the screen: PROGRAM learns where its
# icon must end up from BRALLENVOX_TRAY_AREA (x,y,width,height).
screen_width=1280 screen_height=800 tray_width=200 tray_height=32
export QT_QPA_PLATFORM=xcb TRAY_WIDTH=$tray_width TRAY_HEIGHT=$tray_height
export BRALLENVOX_TRAY_AREA="$((screen_width - tray_width)),0,$tray_width,$tray_height"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 ${screen_width}x${screen_height}x24 -nolisten tcp" sh -c '
    trayer --edge top --align right --widthtype pixel --width "$TRAY_WIDTH" --height "$TRAY_HEIGHT" --transparent false &
    host=$!
    tries=0
    until xdotool search --classname trayer >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "the tray host did not come up" >&2
            kill "$host" 2>/dev/null
            exit 1
        fi
        sleep 0.1
    done
    status=0
    "$@" || status=$?
    kill "$host" 2>/dev/null
    exit $status' sh "$@"
