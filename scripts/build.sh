#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...]: configures and builds the client, then puts the
# pinned proxy core next to the executable.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
shift

cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -- -j"$(nproc)"
if [ -x "$root/scripts/install-core.sh" ]; then
    "$root/scripts/install-core.sh" "$build_dir/bin/core"
fi
