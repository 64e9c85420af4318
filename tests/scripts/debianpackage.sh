#!/usr/bin/env bash
# debianpackage.sh BUILD_DIR: builds the Debian package of BUILD_DIR with cpack, installs
# it with apt-get, runs the installed program (the login autostart entry's proxy restore,
# with nothing to restore and with a crashed connection's proxy left behind, and a
# diagnostic through the packaged core against a local node), then removes and purges it
# and checks that nothing is left. Every run of the installed program gets private user
# directories and GSettings' keyfile store, so the real user's settings stay untouched.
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
finish() {
    if [ -n "$node_pid" ]; then
        kill -TERM "$node_pid" 2>/dev/null || true
        wait "$node_pid" 2>/dev/null || true
    fi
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

dpkg-deb -x "$deb" "$work/root"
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

run_autostart_entry
record=$(last_event installer_proxy_recovery)
check "with nothing to restore the restore mode logs success" test "$(event_field "$record" success)" = true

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
