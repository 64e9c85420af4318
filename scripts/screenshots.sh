#!/usr/bin/env bash
# screenshots.sh [BUILD_DIR] [WINDOW...]: renders the windows in their states to PNG under
# BUILD_DIR/screenshots (default build/screenshots) on a private X server with the real
# fonts, inside a private session bus, with private user directories so nothing touches the
# real settings. Build the `windowshots` target first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build}
shift || true
build_dir=$(cd "$build_dir" && pwd)
tool=$build_dir/bin/windowshots
output=$build_dir/screenshots

if [ ! -x "$tool" ]; then
    echo "missing $tool: build the windowshots target first" >&2
    exit 2
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p -m 0700 "$home/runtime"
mkdir -p "$output"

env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY \
    XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" GSETTINGS_BACKEND=keyfile \
    dbus-run-session -- \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    "$tool" "$output" "$@"
