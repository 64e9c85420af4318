#!/usr/bin/env bash
# package.sh [BUILD_DIR]: installs what is missing, builds the client without tests in
# BUILD_DIR (default build-package) with the pinned proxy core, and makes the Debian
# package there with `cpack -G DEB`. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-package}

"$root/scripts/setup.sh"
# Debian's hardening flags, as its own packages are built.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
BRALLENVOX_BUILD_TARGETS=brallenvox "$root/scripts/build.sh" "$build_dir" \
    -DCMAKE_BUILD_TYPE=Release -DBRALLENVOX_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
cd "$build_dir"
rm -f brallenvox_*.deb
cpack -G DEB >/dev/null
package=$(ls "$build_dir"/brallenvox_*.deb)
echo "$package"
