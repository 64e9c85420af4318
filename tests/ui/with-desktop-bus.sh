#!/bin/sh
# with-desktop-bus.sh PROGRAM [ARGS...]: runs PROGRAM as a desktop program (xcb) on a private
# X server and a private D-Bus session bus with nothing else on them, so PROGRAM starts the
# desktop services it plays itself (a panel's tray watcher, say). Exits with PROGRAM's
# status, or 77 (reported as skipped) when a tool is missing.
set -eu
for tool in xvfb-run dbus-run-session; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed; scripts/setup.sh installs it" >&2
        exit 77
    fi
done
export QT_QPA_PLATFORM=xcb
# Under AddressSanitizer, strict string checks flag libxkbcommon-x11's own strndup() of an
# X reply while Qt's xcb plugin starts; that is the system library's business, not ours.
if [ -n "${ASAN_OPTIONS:-}" ]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
