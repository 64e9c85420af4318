#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...]: configures and builds the client, then puts the
# pinned proxy core next to the executable. BRALLENVOX_BUILD_TARGETS="a b" builds only
# those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
shift

cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
targets=()
if [ -n "${BRALLENVOX_BUILD_TARGETS:-}" ]; then
    read -r -a names <<<"$BRALLENVOX_BUILD_TARGETS"
    targets=(--target "${names[@]}")
fi
cmake --build "$build_dir" "${targets[@]}" -- -j"$(nproc)"
if [ -x "$root/scripts/install-core.sh" ]; then
    "$root/scripts/install-core.sh" "$build_dir/bin/core"
fi
