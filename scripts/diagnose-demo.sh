#!/usr/bin/env bash
# diagnose-demo.sh [--test-system-proxy]: installs what is missing, builds the client, starts a
# local demo node (a real trojan server, an HTTPS test responder and a throwaway CA, all
# on free 127.0.0.1 ports), runs "brallenvox --diagnose-connection" against it through
# the real proxy core, prints a summary of the report and stops the node again.
# The user's system proxy is only read, unless --test-system-proxy asks the diagnostic to
# apply it for a moment and put it back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

diagnostic_options=()
for argument in "$@"; do
    case "$argument" in
        --test-system-proxy) diagnostic_options+=(--test-system-proxy) ;;
        *) echo "usage: $0 [--test-system-proxy]" >&2; exit 2 ;;
    esac
done

scripts/setup.sh
BRALLENVOX_BUILD_TARGETS="brallenvox demonode" scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin="$root/build/bin"

# The node runs until its standard input closes: the coprocess pipe closes when this
# script ends, however it ends.
coproc DEMONODE { BRALLENVOX_BIN_DIR="$bin" exec "$bin/demonode"; }
node_pid=$DEMONODE_PID
stop_node() {
    if [ -n "${node_pid:-}" ]; then
        kill -TERM "$node_pid" 2>/dev/null || true
        wait "$node_pid" 2>/dev/null || true
        node_pid=
    fi
}
# A diagnostic cut short (Ctrl-C) after it applied the system proxy leaves its recovery
# file behind: put the user's own settings back before the script ends.
diagnostic_running=0
finish_demo() {
    stop_node
    if [ "$diagnostic_running" = 1 ] && ((${#diagnostic_options[@]})); then
        "$bin/brallenvox" --restore-system-proxy || echo "warning: run \"$bin/brallenvox --restore-system-proxy\"" >&2
    fi
}
trap finish_demo EXIT

declare -A node
while IFS= read -r -t 30 line <&"${DEMONODE[0]}"; do
    [ "$line" = ready ] && break
    node[${line%%=*}]=${line#*=}
done
if [ -z "${node[node_file]:-}" ]; then
    echo "error: the demo node did not start" >&2
    exit 1
fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p build/demo
report="$root/build/demo/diagnostic-report.json"
rm -f "$report"

echo "Demo node: trojan server on 127.0.0.1:${node[trojan_port]}, test endpoint ${node[test_url]}"
echo "Running: brallenvox --diagnose-connection --test-port $port ${diagnostic_options[*]:-}"
start_ms=$(date +%s%3N)
status=0
diagnostic_running=1
# The core (Go) and the client (Qt, at start-up) both take the demo CA from these.
SSL_CERT_FILE="${node[ca_file]}" SSL_CERT_DIR="${node[cert_dir]}" \
    "$bin/brallenvox" --diagnose-connection \
        --test-node "${node[node_file]}" --test-report "$report" \
        --test-url "${node[test_url]}" --test-port "$port" "${diagnostic_options[@]}" || status=$?
diagnostic_running=0
elapsed_ms=$(( $(date +%s%3N) - start_ms ))
stop_node

echo
if [ -f "$report" ]; then
    python3 - "$report" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
yes = lambda value: "yes" if value else "no"
print("Diagnostic report summary")
print("  engine states:   " + " -> ".join(report.get("state_transitions", [])))
transfers = report.get("transfers", [])
if not transfers:
    print("  transfers:       none")
for transfer in transfers:
    line = "  %-6s transfer:  %s, HTTP %s, %s ms, %s bytes" % (
        transfer["protocol"], "ok" if transfer["success"] else "FAILED",
        transfer["http_status"], transfer["elapsed_ms"], transfer["bytes"])
    if "exit_ip" in transfer:
        line += ", exit IP " + transfer["exit_ip"]
    if transfer.get("message"):
        line += " (" + transfer["message"] + ")"
    print(line)
print("  core version:    " + report.get("core_version", ""))
print("  credentials removed after start: %s, runtime config removed: %s"
      % (yes(report.get("credentials_removed_after_start")), yes(report.get("runtime_config_removed"))))
print("  system proxy:    managed %s, applied %s, restored %s"
      % (yes(report.get("manage_system_proxy")), yes(report.get("system_proxy_applied")),
         yes(report.get("system_proxy_restored"))))
if "error" in report:
    print("  error:           " + report["error"])
print("  success:         " + yes(report.get("success")))
PY
    echo "Report: $report"
else
    echo "No report was written."
fi
echo "Event log: ${XDG_DATA_HOME:-$HOME/.local/share}/Brallenvox/logs/client.jsonl"
echo "brallenvox --diagnose-connection exited with $status after $elapsed_ms ms"
exit "$status"
