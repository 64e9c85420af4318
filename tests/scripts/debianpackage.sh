#!/usr/bin/env bash
# debianpackage.sh BUILD_DIR: builds the Debian package of BUILD_DIR with cpack, checks it
# with lintian (any error fails) and for leftover placeholder text, installs it with
# apt-get, runs the installed program (started from its menu entry on a private X server
# until the login window shows, the login autostart entry's proxy restore, with nothing to
# restore and with a crashed connection's proxy left behind, and a diagnostic through the
# packaged core against a local node), then removes and purges it and checks that nothing
# is left. Every run of the installed program gets private user directories, so the real
# user's settings stay untouched. lintian's report and a screenshot of the login window
# are kept in BUILD_DIR/package-test/.
#
# Installing a package needs root: as another user the test is skipped (exit 77).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: installing a Debian package needs root; run the tests as root (as CI does)"
    exit 77
fi

# One package test at a time on a machine: they all install the same package.
if [ -z "${BRALLENVOX_PACKAGE_TEST_LOCKED:-}" ]; then
    BRALLENVOX_PACKAGE_TEST_LOCKED=1 exec flock /tmp/brallenvox-package-test.lock "$0" "$@"
fi

build_dir=$(cd "$1" && pwd)
bin="$build_dir/bin"
record_dir="$build_dir/package-test"
rm -rf "$record_dir"
mkdir -p "$record_dir"
package_name=brallenvox
install_dir=/usr/lib/brallenvox
autostart_entry=/etc/xdg/autostart/brallenvox-restore-proxy.desktop

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        fail "$what"
    fi
}

apt_get() {
    flock /tmp/apt.lock env DEBIAN_FRONTEND=noninteractive \
        apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"
}

package_status() {
    dpkg-query -W -f='${Status}' "$package_name" 2>/dev/null || true
}

if [ -n "$(package_status)" ] && [ "$(package_status)" != "unknown ok not-installed" ]; then
    echo "SKIPPED: a $package_name package is already on this machine ($(package_status));" \
         "the test would replace and purge it. Remove it with: apt-get purge $package_name"
    exit 77
fi

# Readable by apt's unprivileged download user, which opens the local package file.
work=$(mktemp -d /tmp/brallenvox-package.XXXXXX)
chmod 0755 "$work"
installed=0
node_pid=
gui_pid=
xvfb_pid=
finish() {
    local pid
    for pid in "$node_pid" "$gui_pid" "$xvfb_pid"; do
        if [ -n "$pid" ]; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [ "$installed" = 1 ]; then
        apt_get purge "$package_name" >/dev/null || echo "warning: could not purge $package_name" >&2
    fi
    rm -rf "$work"
}
trap finish EXIT

# --- The package file ---------------------------------------------------------------
(cd "$work" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/"$package_name"_*.deb)
chmod 0644 "$deb"
echo "package: $deb"

expected_files="./etc/xdg/autostart/brallenvox-restore-proxy.desktop
./usr/bin/brallenvox -> ../lib/brallenvox/brallenvox
./usr/lib/brallenvox/brallenvox
./usr/lib/brallenvox/core/sing-box
./usr/lib/brallenvox/core/version.json
./usr/share/applications/brallenvox.desktop
./usr/share/doc/brallenvox/changelog.gz
./usr/share/doc/brallenvox/copyright
./usr/share/lintian/overrides/brallenvox
./usr/share/man/man1/brallenvox.1.gz"
for size in 128 16 22 24 256 32 48 512 64; do
    expected_files+=$'\n'"./usr/share/icons/hicolor/${size}x$size/apps/brallenvox.png"
done
expected_files+=$'\n'"./usr/share/icons/hicolor/scalable/apps/brallenvox.svg"
actual_files=$(dpkg-deb -c "$deb" | grep -v '/$' | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | LC_ALL=C sort)
expected_files=$(LC_ALL=C sort <<<"$expected_files")
check "the package holds the program, its core, the menu and autostart entries and the icons, nothing else" \
    test "$actual_files" = "$expected_files"
if [ "$actual_files" != "$expected_files" ]; then
    diff <(echo "$expected_files") <(echo "$actual_files") >&2 || true
fi
check "every file in the package belongs to root" \
    test -z "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dependency in libqt5widgets5 libqt5network5 libglib2.0-0 libssl3 \
        gsettings-desktop-schemas dconf-gsettings-backend fonts-wqy-microhei libsecret-1-0; do
    check "Depends names $dependency" grep -q "\\b$dependency\\b" <<<"$depends"
done
check "the autostart entry is a conffile" \
    test "$(dpkg-deb -I "$deb" conffiles)" = "$autostart_entry"

# --- lintian ------------------------------------------------------------------------
# Errors fail the test; warnings and notes are kept for the record. (With --show-overrides
# lintian would count an overridden error as an error.)
lintian_status=0
lintian --fail-on error --display-info "$deb" >"$record_dir/lintian.txt" 2>&1 ||
    lintian_status=$?
cat "$record_dir/lintian.txt"
check "lintian reports no error (it ended with $lintian_status)" \
    test "$lintian_status" = 0 -a -z "$(grep '^E: ' "$record_dir/lintian.txt")"

# --- What the package says about itself ---------------------------------------------
dpkg-deb -x "$deb" "$work/root"
maintainer="Brallenvox developers <support@brallenvox.com>"
check "the Maintainer field names the developers and their support address" \
    test "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer"
check "the changelog entry is signed by the maintainer" \
    grep -q "^ -- $maintainer  " <(zcat "$work/root/usr/share/doc/brallenvox/changelog.gz")
copyright="$work/root/usr/share/doc/brallenvox/copyright"
check "the copyright file puts the client under Apache-2.0" \
    grep -qx 'License: Apache-2.0' "$copyright"
check "the copyright file puts the core under GPL-3.0-or-later" \
    grep -qx 'License: GPL-3.0-or-later' "$copyright"
core_version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' \
    "$work/root$install_dir/core/version.json")
check "the copyright file says where the source of the packaged core $core_version is" \
    grep -qF "https://github.com/SagerNet/sing-box/tree/v$core_version" "$copyright"
# Text a template or a first draft leaves behind: unexpanded @VARIABLES@, reserved
# domains, licences or people to be named later.
placeholders='@[A-Za-z_][A-Za-z0-9_]*@|\.invalid\b|\bexample\.(com|org|net)\b|LicenseRef|\b(TODO|FIXME|TBD|XXX)\b|[Pp]laceholder|\[(yyyy|name of)'
for document in control copyright changelog manual "menu entry" "autostart entry"; do
    case $document in
        control) text=$(dpkg-deb -I "$deb" control) ;;
        copyright) text=$(cat "$copyright") ;;
        changelog) text=$(zcat "$work/root/usr/share/doc/brallenvox/changelog.gz") ;;
        manual) text=$(zcat "$work/root/usr/share/man/man1/brallenvox.1.gz") ;;
        "menu entry") text=$(cat "$work/root/usr/share/applications/brallenvox.desktop") ;;
        "autostart entry") text=$(cat "$work/root$autostart_entry") ;;
    esac
    leftovers=$(grep -nE "$placeholders" <<<"$text" || true)
    check "the $document holds no placeholder text" test -z "$leftovers"
    [ -z "$leftovers" ] || echo "$leftovers" >&2
done

for entry in "$work/root/usr/share/applications/brallenvox.desktop" "$work/root$autostart_entry"; do
    check "desktop-file-validate $(basename "$entry")" desktop-file-validate "$entry"
done
check "the autostart entry runs the restore mode" \
    grep -qx 'Exec=brallenvox --restore-system-proxy' "$work/root$autostart_entry"

# --- Installed ----------------------------------------------------------------------
apt_get install --no-install-recommends "$deb"
installed=1
check "apt-get installed the package" test "$(package_status)" = "install ok installed"
check "brallenvox on the PATH is a link to the program" \
    test "$(readlink -f /usr/bin/brallenvox)" = "$install_dir/brallenvox"
check "the installed core is the pinned one the build installed" cmp -s "$bin/core/sing-box" "$install_dir/core/sing-box"
check "the installed core matches the digest in its version.json" \
    test "$(sha256sum "$install_dir/core/sing-box" | cut -d' ' -f1)" = \
         "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["sha256"])' "$install_dir/core/version.json")"

# A private user for every run of the installed program.
home="$work/home"
mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$work/runtime"
chmod 0700 "$work/runtime"
as_private_user() {
    env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CURRENT_DESKTOP \
        HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/runtime" GSETTINGS_BACKEND=keyfile \
        PATH=/usr/bin:/bin "$@"
}
event_log="$home/.local/share/Brallenvox/logs/client.jsonl"
recovery_file="$home/.local/share/Brallenvox/proxy-recovery.json"

# The login session runs the entry's command line as it stands.
read -r -a autostart_command <<<"$(sed -n 's/^Exec=//p' "$autostart_entry")"
run_autostart_entry() {
    local output status=0
    output=$(as_private_user "${autostart_command[@]}" 2>&1) || status=$?
    check "the autostart command ends with 0 (it ended with $status)" test "$status" = 0
    check "the autostart command prints nothing" test -z "$output"
    [ -z "$output" ] || echo "$output" >&2
}
last_event() {
    python3 - "$event_log" "$1" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
matching = [r for r in records if r.get("event") == sys.argv[2]]
print(json.dumps(matching[-1] if matching else None, sort_keys=True))
PY
}
event_field() {
    python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print(json.dumps((r or {}).get(sys.argv[2])))' "$1" "$2"
}

# It runs at every user's login, also for users who never started the client.
run_autostart_entry
check "with nothing to restore the restore mode creates nothing" test ! -e "$home/.local/share/Brallenvox"

# What a connection leaves behind when its client is killed: the proxy pointing at the
# local listener and a recovery file whose owner is gone.
as_private_user gsettings set org.gnome.system.proxy mode manual
for protocol in http https; do
    as_private_user gsettings set "org.gnome.system.proxy.$protocol" host 127.0.0.1
    as_private_user gsettings set "org.gnome.system.proxy.$protocol" port 54392
done
sh -c 'exit 0' &
dead_pid=$!
wait "$dead_pid"
mkdir -p "$(dirname "$recovery_file")"
printf '{"applied":{"bypass":"<local>","flags":3,"pac":"","server":"127.0.0.1:54392"},"original":{"bypass":"<local>","flags":1,"pac":"","server":""},"owner_pid":%d,"owner_start":"1"}' \
    "$dead_pid" >"$recovery_file"
run_autostart_entry
check "the crashed connection's proxy is switched off again" test "$(as_private_user gsettings get org.gnome.system.proxy mode)" = "'none'"
check "the crashed connection's proxy host is gone" test "$(as_private_user gsettings get org.gnome.system.proxy.http host)" = "''"
check "the recovery file is removed" test ! -e "$recovery_file"
record=$(last_event system_proxy_recovery)
check "the recovery is logged as a restore" test "$(event_field "$record" restored)" = true

# The packaged core found through the link: a diagnostic run against a local trojan node.
coproc DEMONODE { BRALLENVOX_BIN_DIR="$bin" exec "$bin/demonode"; }
node_pid=$DEMONODE_PID
declare -A node
while IFS= read -r -t 60 line <&"${DEMONODE[0]}"; do
    [ "$line" = ready ] && break
    node[${line%%=*}]=${line#*=}
done
if [ -z "${node[node_file]:-}" ]; then
    fail "the local test node did not start"
else
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    report="$work/report.json"
    status=0
    as_private_user SSL_CERT_FILE="${node[ca_file]}" SSL_CERT_DIR="${node[cert_dir]}" \
        brallenvox --diagnose-connection --test-node "${node[node_file]}" --test-report "$report" \
            --test-url "${node[test_url]}" --test-port "$port" >/dev/null 2>&1 || status=$?
    check "the installed program connects through its packaged core (exit $status)" test "$status" = 0
    if [ -f "$report" ]; then
        check "the diagnostic reports success" \
            python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1])).get("success") is True else 1)' "$report"
        [ "$status" = 0 ] || cat "$report" >&2
    else
        fail "the diagnostic wrote no report"
    fi
fi
kill -TERM "$node_pid" 2>/dev/null || true
wait "$node_pid" 2>/dev/null || true
node_pid=

# --- Started from the menu ----------------------------------------------------------
# As a person on a fresh desktop starts it: the menu entry's command line, run by an
# unprivileged user with an empty home on a private X server and session bus, with no Qt
# settings of the test's own; the client chooses its window-system set-up itself.
gui_user=nobody
id -u "$gui_user" >/dev/null 2>&1 || gui_user=root
gui_home="$work/gui-home"
gui_runtime="$work/gui-runtime"
mkdir -p "$gui_home" "$gui_runtime"
chmod 0700 "$gui_runtime"
chown "$gui_user:" "$gui_home" "$gui_runtime"

menu_entry=/usr/share/applications/brallenvox.desktop
# The Exec line of the [Desktop Entry] group, without the field codes (%f, %U, ...) a
# launcher replaces with files or URLs; the menu passes none.
exec_line=$(sed -n '/^\[Desktop Entry\]/,/^\[/s/^Exec=//p' "$menu_entry" | head -n 1)
read -r -a menu_command <<<"$(sed -e 's/%[fFuUick]//g' -e 's/%%/%/g' <<<"$exec_line")"
check "the menu entry's command is the installed program" \
    test "$(command -v "${menu_command[0]:-}")" = /usr/bin/brallenvox

# Xvfb picks a free display and writes its number once it accepts clients.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display_number=
read -r -t 30 display_number <"$work/display" || true
x() {
    DISPLAY=":$display_number" "$@"
}
# Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
close_window() {
    x python3 - "$1" <<'PY'
import ctypes, sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):  # XEvent: 24 longs, whichever member
    _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]


display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
event = Event()
event.message.type = 33  # ClientMessage
event.message.window = int(sys.argv[1])
event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.message.format = 32
event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
sent = x11.XSendEvent(display, event.message.window, 0, 0, ctypes.byref(event))
x11.XFlush(display)
x11.XCloseDisplay(display)
sys.exit(0 if sent else 1)
PY
}
# Processes started for this session: whatever carries its private runtime directory,
# services the session bus started and anything that left the session among them.
session_processes() {
    grep -lzxF "XDG_RUNTIME_DIR=$gui_runtime" /proc/[0-9]*/environ 2>/dev/null |
        cut -d/ -f3 | sort -n | tr '\n' ' ' || true
}
client_windows() {
    x xdotool search --onlyvisible --classname '^brallenvox$' 2>/dev/null || true
}
# Waits a bounded time for the client's session to end; false when it still runs.
session_ends_within() {
    local tenths=$(($1 * 10))
    while ((tenths-- > 0)); do
        kill -0 "$gui_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

if [ -z "$display_number" ]; then
    fail "Xvfb did not start"
    cat "$work/xvfb.log" >&2
else
    version=$(dpkg-deb -f "$deb" Version)
    setsid runuser -u "$gui_user" -- env -i HOME="$gui_home" USER="$gui_user" LOGNAME="$gui_user" \
        SHELL=/bin/sh PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$gui_runtime" \
        DISPLAY=":$display_number" dbus-run-session -- "${menu_command[@]}" >"$work/gui.log" 2>&1 &
    gui_pid=$!
    # A fresh user is signed out: the login window, titled with the client's version.
    login_window=
    for _ in $(seq 600); do
        login_window=$(x xdotool search --onlyvisible --name "^Brallenvox ${version//./\\.}\$" \
            2>/dev/null | head -n 1 || true)
        [ -n "$login_window" ] || ! kill -0 "$gui_pid" 2>/dev/null && break
        sleep 0.1
    done
    check "started from the menu entry, the client shows its login window" test -n "$login_window"
    x import -window root "$record_dir/login-window.png"
    echo "screenshot: $record_dir/login-window.png"

    # Closing the login window ends the client. Without a reachable service a message box
    # may stand in front of it: the window refuses to close while the box is up, and
    # closing the box chooses its way out, which ends the client too.
    [ -z "$login_window" ] || close_window "$login_window"
    if ! session_ends_within 5; then
        for window in $(client_windows); do
            close_window "$window" || true
        done
    fi
    if session_ends_within 30; then
        gui_status=0
        wait "$gui_pid" || gui_status=$?
        check "closed, the client ends with 0 (it ended with $gui_status)" test "$gui_status" = 0
    else
        fail "the client still runs after its windows were closed"
    fi
    gui_pid=
    # With the session bus gone, services it started notice and end by themselves.
    for _ in $(seq 100); do
        [ -z "$(session_processes)" ] && break
        sleep 0.1
    done
    leftovers=$(session_processes)
    check "nothing of the client's session is left running" test -z "$leftovers"
    [ -z "$leftovers" ] || ps -o pid,user,args -p "$(tr ' ' , <<<"${leftovers% }")" >&2 || true
    if [ -s "$work/gui.log" ]; then
        echo "the client's output:"
        cat "$work/gui.log"
    fi
fi
kill -TERM "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=

# --- Removed ------------------------------------------------------------------------
apt_get remove "$package_name"
check "apt-get remove takes the program away" test ! -e "$install_dir" -a ! -e /usr/bin/brallenvox
check "apt-get remove takes the menu entry away" test ! -e /usr/share/applications/brallenvox.desktop
check "apt-get remove keeps the administrator's autostart entry" test -e "$autostart_entry"
apt_get purge "$package_name"
installed=0
check "apt-get purge takes the autostart entry away" test ! -e "$autostart_entry"
check "apt-get purge leaves no trace in dpkg" test -z "$(package_status)" -o "$(package_status)" = "unknown ok not-installed"
check "no file of the package is left" \
    test -z "$(find /usr/lib/brallenvox /usr/bin/brallenvox /usr/share/doc/brallenvox /usr/share/icons/hicolor \
                 /usr/share/man/man1 /usr/share/applications -name 'brallenvox*' 2>/dev/null)"

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
