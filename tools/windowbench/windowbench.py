#!/usr/bin/env python3
"""windowbench: figures of the windowed client, connected through its main window to a
local demo service and local trojan nodes (the flow of scripts/demo.sh). Reports figures
only; asserts nothing.

    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \\
        tools/windowbench/windowbench.py --bin build/bin [--rounds 10] [--idle 60]

- resident memory (VmRSS, Pss and the largest mappings) of the connected client with its
  main panel shown, and of its proxy core;
- CPU time (utime + stime from /proc/PID/stat) of the client and of the core over --idle
  seconds connected and idle;
- click on the connection button to `Connected`, next to the engine's own Starting ->
  Connected in the same connection (both from the event log), and the engine alone
  (build/bin/connectbench) in the same run when it is built.

The client runs with private user directories, a private keyfile GSettings store and a
keyring of its own on the session bus it is given.
"""
import argparse
import collections
import datetime
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
_spec = importlib.util.spec_from_file_location("demowindow", os.path.join(SOURCE, "scripts/demo-window.py"))
demowindow = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demowindow)


def utc_seconds(record):
    return datetime.datetime.strptime(record["utc"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as file:
        for line in file:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def rollup_kib(pid, field):
    with open("/proc/%d/smaps_rollup" % pid) as file:
        for line in file:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def largest_mappings(pid, count=12):
    """Rss by mapped file (anonymous memory as [heap], [anon] and the like)."""
    totals = collections.Counter()
    name = None
    with open("/proc/%d/smaps" % pid) as file:
        for line in file:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts[0] == "Rss:":
                totals[name] += int(parts[1])
    return totals.most_common(count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(SOURCE, "build/bin"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--idle", type=int, default=60)
    arguments = parser.parse_args()
    arguments.bin = os.path.abspath(arguments.bin)

    home = tempfile.mkdtemp(prefix="windowbench-")
    for name in ("config", "data", "cache", "runtime"):
        os.makedirs(os.path.join(home, name), mode=0o700)
    os.environ.update(GSETTINGS_BACKEND="keyfile", XDG_CONFIG_HOME=os.path.join(home, "config"),
                      XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                      XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                      # A GNOME session, whose programs read the keyfile store used here.
                      XDG_CURRENT_DESKTOP="GNOME")
    subprocess.run("echo '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null", shell=True)

    options = argparse.Namespace(bin=arguments.bin, source=SOURCE, home=home, out=os.path.join(home, "shots"))
    demo = demowindow.Demo(options)
    try:
        demo.start_node()
        demo.start_service()
        demo.prepare_client_home(keep_config_store=False)
        os.environ["SSL_CERT_FILE"] = demo.node["ca_file"]
        measure(demo, arguments)
    finally:
        if demo.client is not None:
            demo.processes.stop(demo.client, timeout=15)
        demo.processes.stop_all()
    engine_alone(arguments)
    return 0


def sign_in(demo):
    demo.start_client()
    pid = demo.client.pid
    login = demo.wait_for("the login window", lambda: demowindow.visible_window(pid, "Brallenvox"))
    demo.wait_for("gateway discovery", lambda: demo.events("http_request_finished"))
    time.sleep(1)
    demowindow.click(login, *demowindow.EMAIL_FIELD)
    demowindow.xdotool("type", "--delay", "20", demowindow.DEMO_EMAIL)
    demowindow.click(login, *demowindow.PASSWORD_FIELD)
    demowindow.xdotool("type", "--delay", "20", demowindow.DEMO_PASSWORD)
    demowindow.click(login, *demowindow.LOGIN_BUTTON)
    panel = demo.wait_for("the main panel", lambda: (lambda w: w if w and w != login else None)(
        demowindow.visible_window(pid, "Brallenvox")))
    demo.wait_for("the account", lambda: [e for e in demo.events("http_request_finished")
                                          if e.get("path", "").endswith("getUserInfo")])
    time.sleep(1)
    return panel


def state_records(demo):
    return demo.events("connection_state")


def one_connection(demo, panel):
    """Click -> Connected and Starting -> Connected in ms, then disconnects again."""
    before = len(state_records(demo))
    demowindow.xdotool("mousemove", "--window", panel, *map(str, demowindow.CONNECTION_BUTTON))
    demowindow.xdotool("mousedown", "1")
    time.sleep(0.3)
    # The button acts on the release; the time starts when xdotool is asked for it.
    clicked = time.time()
    demowindow.xdotool("mouseup", "1")
    records = demo.wait_for("Connected", lambda: (lambda r: r if any(x["state"] == "Connected" for x in r) else None)(
        state_records(demo)[before:]), timeout=60)
    starting = next(r for r in records if r["state"] == "Starting")
    connected = next(r for r in records if r["state"] == "Connected")
    return (utc_seconds(connected) - clicked) * 1000, (utc_seconds(connected) - utc_seconds(starting)) * 1000


def disconnect(demo, panel):
    demowindow.click(panel, *demowindow.CONNECTION_BUTTON)
    demo.wait_for("Disconnected", lambda: state_records(demo)[-1:] and state_records(demo)[-1]["state"] == "Disconnected",
                  timeout=30)
    time.sleep(0.5)


def xdotool_start_ms(runs=20):
    """What starting xdotool and reaching the X server costs before it sends anything."""
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        demowindow.xdotool("getmouselocation")
        times.append((time.perf_counter() - began) * 1000)
    return statistics.median(times)


def measure(demo, arguments):
    panel = sign_in(demo)
    clicks, engine = [], []
    for _ in range(arguments.rounds):
        click_ms, engine_ms = one_connection(demo, panel)
        clicks.append(click_ms)
        engine.append(engine_ms)
        disconnect(demo, panel)
    click_ms, engine_ms = one_connection(demo, panel)
    time.sleep(2)

    client = demo.client.pid
    core = int(demo.events("core_process_started")[-1]["child_pid"])
    print("Connected client with its main panel (pid %d), core (pid %d)" % (client, core))
    print("  client VmRSS %6.1f MB   Pss %6.1f MB   (goal: 80 MB or less)"
          % (status_kib(client, "VmRSS") / 1024, rollup_kib(client, "Pss") / 1024))
    print("  core   VmRSS %6.1f MB   Pss %6.1f MB"
          % (status_kib(core, "VmRSS") / 1024, rollup_kib(core, "Pss") / 1024))
    print("  client Rss by mapping (MB):")
    for name, kib in largest_mappings(client):
        print("    %7.1f  %s" % (kib / 1024, name))

    hz = os.sysconf("SC_CLK_TCK")
    start = {pid: cpu_ticks(pid) for pid in (client, core)}
    began = time.monotonic()
    time.sleep(arguments.idle)
    seconds = time.monotonic() - began
    print("CPU over %.0f s connected and idle (goal: near zero)" % seconds)
    for label, pid in (("client", client), ("core", core)):
        used = (cpu_ticks(pid) - start[pid]) / hz
        print("  %-6s %.2f s CPU (%.3f %% of one core)" % (label, used, 100 * used / seconds))

    print("Click -> Connected over %d connections (median / min / max, ms)" % len(clicks))
    print("  through the window (click to Connected):  %7.1f / %7.1f / %7.1f"
          % (statistics.median(clicks), min(clicks), max(clicks)))
    print("  engine within it (Starting to Connected): %7.1f / %7.1f / %7.1f"
          % (statistics.median(engine), min(engine), max(engine)))
    added = [c - e for c, e in zip(clicks, engine)]
    print("  click to Starting:                        %7.1f / %7.1f / %7.1f"
          % (statistics.median(added), min(added), max(added)))
    spawn = xdotool_start_ms()
    window = [a - spawn for a in added]
    print("  starting xdotool (median of 20 round trips): %.1f ms" % spawn)
    print("  the window's part, click to Starting less starting xdotool: median %.1f, min %.1f ms"
          " (goal: 5 ms or less; event log times have 1 ms steps; the minimum is the figure least"
          " disturbed by other load)" % (statistics.median(window), min(window)))


def engine_alone(arguments):
    connectbench = os.path.join(arguments.bin, "connectbench")
    if not os.access(connectbench, os.X_OK):
        print("Engine alone: build connectbench for the figure of the engine without a window")
        return
    print("Engine alone (connectbench %d, the same machine and run):" % arguments.rounds)
    environment = dict(os.environ, BRALLENVOX_BIN_DIR=arguments.bin, BRALLENVOX_SOURCE_DIR=SOURCE)
    result = subprocess.run([connectbench, str(arguments.rounds)], capture_output=True, text=True, env=environment)
    for line in result.stdout.splitlines():
        print("  " + line)


if __name__ == "__main__":
    sys.exit(main())
