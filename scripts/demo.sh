#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it in its installer mode, which
# puts back any proxy settings a crashed connection left behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRALLENVOX_TESTS=OFF

status=0
build/bin/brallenvox --restore-system-proxy || status=$?
echo "brallenvox --restore-system-proxy exited with $status"
echo "Event log: ${XDG_DATA_HOME:-$HOME/.local/share}/Brallenvox/logs/client.jsonl"
exit "$status"
