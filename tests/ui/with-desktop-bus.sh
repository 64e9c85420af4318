#!/bin/sh
# with-desktop-bus.sh PROGRAM [ARGS...]: runs PROGRAM as a desktop program (xcb) on a private
# X server and a private D-Bus session bus with nothing else on them, so PROGRAM starts the
# desktop services it plays itself (a panel's tray watcher, say). Exits with PROGRAM's
# status, or fails at once, naming the tool, when one is missing: a test that could not run
# must not count as passed.
set -eu
for tool in xvfb-run Xvfb xauth dbus-run-session dbus-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAILED: $tool is not installed; scripts/setup.sh installs it" >&2
        exit 1
    fi
done
export QT_QPA_PLATFORM=xcb
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
