#!/usr/bin/env bash
# Installs what building, running and testing the client needs on Debian 12.
# Safe to re-run: it only installs what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git libbenchmark-dev
    qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
    libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas glib-networking dconf-gsettings-backend dbus-daemon dbus-bin
    openssl libssl-dev ca-certificates curl acl trojan
    python3 python3-venv python3-pip
    # Desktop: windows under Xvfb, screenshots, Chinese text, keychain, URL handler.
    xvfb xauth imagemagick x11-apps x11-utils xdotool trayer fonts-wqy-microhei
    qtkeychain-qt5-dev libqt5keychain1 gnome-keyring dbus dbus-x11 xdg-utils desktop-file-utils
    libkf5config-bin libkf5config-dev librsvg2-bin
    # Network changes and waking from sleep: a private system bus whose login and network
    # managers a Python stand-in plays, and veth links in a private network namespace.
    python3-gi gir1.2-glib-2.0 iproute2 util-linux
    # The login start-up benchmark watches the X server directly.
    libxcb1-dev
    # The Debian package: cpack's dependency scan, what the package depends on, and
    # lintian, which checks the built package.
    file dpkg-dev libsecret-1-0 lintian
    # Fuzzing: libFuzzer and the sanitizer runtimes come with Debian's clang.
    clang-14 libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo_cmd=(sudo)
    fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
