#!/usr/bin/env bash
# screenshots.sh [BUILD_DIR] [WINDOW...]: renders the windows in their states to PNG under
# BUILD_DIR/screenshots (default build/screenshots) on a private X server with the real
# fonts, inside a private session bus, with private user directories so nothing touches the
# real settings. Build the `windowshots` target first.
# Each window is rendered once per screen scale in BRALLENVOX_SHOT_SCALES (default "1 2"):
# NAME.png at 100 %, NAME@2x.png at 200 %, NAME@1.5x.png at 150 %, on a screen grown by the
# same factor so the windows fit on it as they do at 100 %.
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
mkdir -p "$output"

status=0
for scale in ${BRALLENVOX_SHOT_SCALES:-1 2}; do
    size=$(awk -v s="$scale" 'BEGIN { printf "%dx%d", 1280 * s, 800 * s }')
    # Each scale starts from the same empty settings.
    user=$home/$scale
    mkdir -p -m 0700 "$user/runtime"
    env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY -u QT_SCREEN_SCALE_FACTORS \
        QT_SCALE_FACTOR="$scale" \
        XDG_DATA_HOME="$user/data" XDG_CONFIG_HOME="$user/config" XDG_CACHE_HOME="$user/cache" \
        XDG_RUNTIME_DIR="$user/runtime" GSETTINGS_BACKEND=keyfile \
        dbus-run-session -- \
        xvfb-run -a -s "-screen 0 ${size}x24 -nolisten tcp" \
        "$tool" "$output" "$@" || status=$?
done
exit $status
