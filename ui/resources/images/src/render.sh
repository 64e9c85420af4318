#!/usr/bin/env bash
# Renders the image sources here into the PNGs the resources compile in (one folder up):
# NAME.png at the source's size and NAME@2x.png at twice that, which Qt picks on screens
# scaled to 150 % and more, so no image there is an enlarged 1x picture.
# Needs rsvg-convert (librsvg2-bin). Re-run after changing a source and commit all of them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for source in "$here"/*.svg; do
    name=$(basename "$source" .svg)
    rsvg-convert "$source" -o "$here/../$name.png"
    rsvg-convert --zoom 2 "$source" -o "$here/../$name@2x.png"
done
