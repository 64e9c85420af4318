#!/usr/bin/env bash
# Renders the image sources here into the PNGs the resources compile in (one folder up).
# Needs rsvg-convert (librsvg2-bin). Re-run after changing a source and commit both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for source in "$here"/*.svg; do
    name=$(basename "$source" .svg)
    rsvg-convert "$source" -o "$here/../$name.png"
done
