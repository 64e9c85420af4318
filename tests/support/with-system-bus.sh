#!/bin/sh
# with-system-bus.sh PROGRAM [ARGS...]: runs PROGRAM with a private D-Bus system bus
# (DBUS_SYSTEM_BUS_ADDRESS), on which anyone may own any name, so a test can play the
# login manager or the network manager (tests/support/systembus_standin.py). The bus and
# its directory go away afterwards. Exits with PROGRAM's status, or fails at once, naming
# the tool, when one is missing: a test that could not run must not count as passed.
set -eu
for tool in dbus-daemon setpriv mkfifo /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAILED: $tool is not installed; scripts/setup.sh installs it" >&2
        exit 1
    fi
done
if ! /usr/bin/python3 -c 'from gi.repository import Gio' >/dev/null 2>&1; then
    echo "FAILED: python3-gi (with gir1.2-glib-2.0) is not installed; scripts/setup.sh installs it" >&2
    exit 1
fi

dir=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cat >"$dir/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="$(id -un)"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
# The daemon is this script's child and dies with it (also when the script is killed
# outright at a timeout). It writes its address into the pipe once it listens; the
# complaint that it may not raise its descriptor limit is harmless.
mkfifo "$dir/address"
setpriv --pdeathsig TERM dbus-daemon --config-file="$dir/system.conf" --nofork --print-address=3 \
    3>"$dir/address" 2>"$dir/daemon.log" &
pid=$!
DBUS_SYSTEM_BUS_ADDRESS=
read -r DBUS_SYSTEM_BUS_ADDRESS <"$dir/address" || true
if [ -z "$DBUS_SYSTEM_BUS_ADDRESS" ]; then
    echo "FAILED: the private system bus did not start:" >&2
    cat "$dir/daemon.log" >&2
    exit 1
fi
export DBUS_SYSTEM_BUS_ADDRESS

status=0
"$@" || status=$?
exit $status
