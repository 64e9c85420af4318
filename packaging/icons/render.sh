#!/usr/bin/env bash
# Renders the program's logo into the PNG sizes of the desktop's hicolor icon theme
# (hicolor/<size>x<size>/apps/brallenvox.png here). Needs rsvg-convert (librsvg2-bin).
# Re-run after changing the logo and commit the PNGs with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
logo="$here/../../ui/resources/images/src/ico_logo.svg"
for size in 16 22 24 32 48 64 128 256 512; do
    mkdir -p "$here/hicolor/${size}x$size/apps"
    rsvg-convert -w "$size" -h "$size" "$logo" -o "$here/hicolor/${size}x$size/apps/brallenvox.png"
done
