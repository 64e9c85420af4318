#!/usr/bin/env python3
"""Runs the windowed client against a local demo service and local trojan nodes.

demo-window.py --bin DIR --home DIR --out DIR (--desktop | --headless)

Both modes start the demo node (tools/demonode: sing-box trojan servers that also answer
the client's connectivity checks locally) and the demo service (serving those nodes), and
start the real `brallenvox` with its settings, data and runtime folders under --home and
discovery pointed at the demo service.

--desktop  opens the window for the user and waits until it is closed or Ctrl-C; the
           system proxy store is the user's own, and is put back on the way out.
--headless (inside dbus-run-session and an X server, with a private GSettings store)
           signs in, connects, opens the connection log from the tray menu (when
           BRALLENVOX_DEMO_TRAY says a tray host runs), disconnects and quits by typing and
           clicking into the real windows with xdotool, saves screenshots and prints a
           summary.
"""
import argparse
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

DEMO_EMAIL = "demo@example.com"
DEMO_PASSWORD = "demo1234"
PROXY_SCHEMAS = ("org.gnome.system.proxy", "org.gnome.system.proxy.http",
                 "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks")


class DemoError(Exception):
    pass


def log(message):
    print(message, flush=True)


def proxy_settings():
    lines = []
    for schema in PROXY_SCHEMAS:
        result = subprocess.run(["gsettings", "list-recursively", schema], capture_output=True, text=True)
        lines += [line for line in result.stdout.splitlines() if line.startswith(schema + " ")]
    return sorted(lines)


def proxy_summary(lines):
    wanted = {}
    for line in lines:
        schema, key, value = line.split(" ", 2)
        if (schema, key) in (("org.gnome.system.proxy", "mode"), ("org.gnome.system.proxy.http", "host"),
                             ("org.gnome.system.proxy.http", "port")):
            wanted[key] = value
    text = "mode " + wanted.get("mode", "?")
    if wanted.get("mode") == "'manual'":
        text += ", http %s:%s" % (wanted.get("host", "?"), wanted.get("port", "?"))
    return text


class Processes:
    """Child processes stopped in reverse order, whatever happens."""

    def __init__(self):
        self.children = []

    def start(self, arguments, **options):
        process = subprocess.Popen(arguments, **options)
        self.children.append(process)
        return process

    def stop(self, process, timeout=10):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop_all(self):
        for process in reversed(self.children):
            self.stop(process)


class Demo:
    def __init__(self, arguments):
        self.bin = arguments.bin
        self.home = arguments.home
        self.out = arguments.out
        self.source = arguments.source
        self.processes = Processes()
        self.node = {}
        self.client = None
        self.environment = dict(os.environ)

    # ---- the demo node and service ------------------------------------------------

    def start_node(self):
        environment = dict(os.environ, BRALLENVOX_BIN_DIR=self.bin)
        process = self.processes.start(
            [os.path.join(self.bin, "demonode"), "--implementation", "sing-box", "--servers", "2",
             "--answer-connectivity-checks"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)
        for line in process.stdout:
            line = line.strip()
            if line == "ready":
                return
            key, _, value = line.partition("=")
            self.node[key] = value
        raise DemoError("the demo node did not start")

    def start_service(self):
        process = self.processes.start(
            [sys.executable, os.path.join(self.source, "tools/demoservice/demoservice.py"), "--port", "0",
             "--nodes", self.node["nodes_file"]],
            stdout=subprocess.PIPE, text=True)
        line = process.stdout.readline()
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        if not match:
            raise DemoError("the demo service did not start: " + line.strip())
        self.service_url = match.group(1)

    # ---- the client -----------------------------------------------------------------

    def prepare_client_home(self, keep_config_store):
        names = ("config", "data", "cache") if keep_config_store else ("config", "data", "cache", "runtime")
        folders = {name: os.path.join(self.home, name) for name in names}
        for path in folders.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        if keep_config_store:
            # GSettings keeps the user's proxy settings under the config folder (dconf's
            # database, or the keyfile backend's file): the desktop demo uses that store.
            real_config = os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
            stores = ["dconf"] + (["glib-2.0"] if os.environ.get("GSETTINGS_BACKEND") == "keyfile" else [])
            for store in stores:
                real = os.path.join(real_config, store)
                os.makedirs(real, mode=0o700, exist_ok=True)
                link = os.path.join(folders["config"], store)
                if not os.path.lexists(link):
                    os.symlink(real, link)
        settings = os.path.join(folders["config"], "Brallenvox")
        os.makedirs(settings, mode=0o700, exist_ok=True)
        with open(os.path.join(settings, "client6.conf"), "w") as file:
            file.write("[General]\ncheckBaseUrl=%s\n" % self.service_url)
        if "runtime" in folders:
            self.environment["XDG_RUNTIME_DIR"] = folders["runtime"]
        # On a desktop the runtime folder stays the session's own: the display server's
        # socket, the dconf shared memory and the single-instance socket live there.
        self.environment.update(
            XDG_CONFIG_HOME=folders["config"], XDG_DATA_HOME=folders["data"], XDG_CACHE_HOME=folders["cache"],
            # The core and the client trust the demo CA, and only it.
            SSL_CERT_FILE=self.node["ca_file"], SSL_CERT_DIR=self.node["cert_dir"])
        self.event_log = os.path.join(folders["data"], "Brallenvox/logs/client.jsonl")
        if os.path.exists(self.event_log):
            os.remove(self.event_log)

    def start_client(self):
        self.client = self.processes.start([os.path.join(self.bin, "brallenvox")], env=self.environment)

    def events(self, name=None):
        try:
            with open(self.event_log, encoding="utf-8") as file:
                records = [json.loads(line) for line in file if line.strip()]
        except (OSError, ValueError):
            return []
        return [record for record in records if name is None or record.get("event") == name]

    def states(self):
        return [record.get("state") for record in self.events("connection_state")]

    @staticmethod
    def local_port():
        return 54392  # the client's fixed local proxy port

    def restore_system_proxy(self):
        subprocess.run([os.path.join(self.bin, "brallenvox"), "--restore-system-proxy"], env=self.environment)

    def wait_for(self, what, condition, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            if self.client is not None and self.client.poll() is not None:
                raise DemoError("brallenvox exited with %d while waiting for %s" % (self.client.returncode, what))
            time.sleep(0.1)
        raise DemoError("timed out waiting for " + what)


# ---- driving the window through the X server ------------------------------------------

def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True).stdout.strip()


def client_windows(pid, title_pattern):
    """The client's visible windows whose title matches (both conditions: --all)."""
    return xdotool("search", "--all", "--onlyvisible", "--pid", str(pid), "--name", title_pattern).split()


def visible_window(pid, title_pattern):
    """A window of the client's, not its tray icon (which carries the same title)."""
    for window in client_windows(pid, title_pattern):
        if min(geometry(window)[2:]) >= 100:
            return window
    return None


def geometry(window):
    values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).splitlines())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def click(window, x, y):
    xdotool("mousemove", "--window", window, str(x), str(y))
    time.sleep(0.2)
    xdotool("click", "1")


def screenshot(window, path):
    subprocess.run(["import", "-window", window, path], check=True, capture_output=True)
    return path


def exit_address(proxy_port, url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"https": "http://127.0.0.1:%s" % proxy_port}))
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    opener.add_handler(urllib.request.HTTPSHandler(context=context))
    body = opener.open(url, timeout=15).read().decode()
    match = re.search(r"(?:^|\n)ip=([^\n]+)", body)
    return match.group(1) if match else "?"


# The private X screen and the tray host's strip in its top right corner (scripts/demo.sh).
SCREEN_WIDTH = 1280
TRAY_WIDTH = 200
TRAY_HEIGHT = 32

# Where the controls sit in the 880 x 560 windows (window coordinates).
EMAIL_FIELD = (600, 212)
PASSWORD_FIELD = (600, 299)
LOGIN_BUTTON = (600, 401)
CONNECTION_BUTTON = (580, 216)


def run_headless(demo):
    # The private store starts with settings of "the user's own" to be put back: a
    # configuration script.
    subprocess.run(["gsettings", "set", "org.gnome.system.proxy", "mode", "auto"], check=True)
    subprocess.run(["gsettings", "set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.example/proxy.pac"],
                   check=True)
    original = proxy_settings()
    demo.start_client()
    pid = demo.client.pid
    login = demo.wait_for("the login window", lambda: visible_window(pid, "Brallenvox"))
    # Discovery asks the demo service for the gateway before the form takes input.
    demo.wait_for("gateway discovery", lambda: demo.events("http_request_finished"))
    time.sleep(1)
    shots = {"login window": screenshot(login, os.path.join(demo.out, "login-window.png"))}

    click(login, *EMAIL_FIELD)
    xdotool("type", "--delay", "20", DEMO_EMAIL)
    click(login, *PASSWORD_FIELD)
    xdotool("type", "--delay", "20", DEMO_PASSWORD)
    click(login, *LOGIN_BUTTON)
    panel = demo.wait_for("the main panel", lambda: (lambda w: w if w and w != login else None)(
        visible_window(pid, "Brallenvox")))
    demo.wait_for("the account", lambda: [e for e in demo.events("http_request_finished")
                                          if e.get("path", "").endswith("getUserInfo")])
    time.sleep(1)
    shots["main panel, signed in"] = screenshot(panel, os.path.join(demo.out, "main-panel-signed-in.png"))

    click(panel, *CONNECTION_BUTTON)
    demo.wait_for("Connected", lambda: "Connected" in demo.states(), timeout=60)
    demo.wait_for("the system proxy", lambda: demo.events("system_proxy_applied"), timeout=10)
    applied = proxy_settings()
    time.sleep(1)
    shots["main panel, connected"] = screenshot(panel, os.path.join(demo.out, "main-panel-connected.png"))
    address = exit_address(demo.local_port(), demo.node["test_url"])
    shots.update(connection_log_shots(demo, panel))

    click(panel, *CONNECTION_BUTTON)
    demo.wait_for("Disconnected", lambda: demo.states()[-1:] == ["Disconnected"], timeout=30)
    after_disconnect = proxy_settings()
    time.sleep(1)
    shots["main panel, disconnected"] = screenshot(panel, os.path.join(demo.out, "main-panel-disconnected.png"))

    demo.client.send_signal(signal.SIGTERM)
    demo.client.wait(15)
    after_exit = proxy_settings()

    log("")
    log("Windowed demo summary (Xvfb, private GSettings store, demo account %s / %s)" % (DEMO_EMAIL, DEMO_PASSWORD))
    log("  engine states:      " + " -> ".join(demo.states()))
    log("  exit IP via proxy:  %s (through 127.0.0.1:%s, the client's local proxy)" % (address, demo.local_port()))
    log("  system proxy:       before %s" % proxy_summary(original))
    log("                      connected %s" % proxy_summary(applied))
    log("                      disconnected %s (%s)" % (proxy_summary(after_disconnect),
                                                         "restored" if after_disconnect == original else "DIFFERS"))
    log("                      after exit %s (%s)" % (proxy_summary(after_exit),
                                                       "restored" if after_exit == original else "DIFFERS"))
    log("  client exit code:   %d" % demo.client.returncode)
    log("  event log:          " + demo.event_log)
    log("Screenshots:")
    for name, path in shots.items():
        log("  %-24s %s" % (name + ":", path))
    ok = ("Connected" in demo.states() and after_disconnect == original and after_exit == original
          and applied != original and demo.client.returncode == 0)
    return 0 if ok else 1


def tray_icon():
    """The client's icon as the tray host shows it: its small window in the host's strip."""
    # The icon's window carries no process id and xdotool's search does not see its
    # title, so its title and its place are checked here.
    for window in xdotool("search", "--onlyvisible", "--name", "").split():
        x, y, width, height = geometry(window)
        if xdotool("getwindowname", window) == "Brallenvox" and width <= 64 and height <= 64 and y < TRAY_HEIGHT and SCREEN_WIDTH - TRAY_WIDTH <= x <= SCREEN_WIDTH - width:
            return window
    return None


def connection_log_shots(demo, panel):
    """Opens the connection log from the tray menu, as a user would, and pictures it."""
    if not os.environ.get("BRALLENVOX_DEMO_TRAY"):
        return {}
    pid = demo.client.pid
    icon = demo.wait_for("the tray icon", tray_icon, timeout=15)
    x, y, width, height = geometry(icon)
    xdotool("mousemove", str(x + width // 2), str(y + height // 2))
    time.sleep(0.2)
    xdotool("click", "3")
    time.sleep(0.5)
    # The second entry, after "连接"/"断开": "查看连接日志".
    xdotool("key", "--delay", "100", "Down", "Down", "Return")
    journal = demo.wait_for("the connection log", lambda: visible_window(pid, "^LogView$"), timeout=15)
    time.sleep(1)
    return {"connection log": screenshot(journal, os.path.join(demo.out, "connection-log.png"))}


def run_desktop(demo):
    demo.start_client()
    log("")
    log("The Brallenvox window is open, pointed at the demo service %s." % demo.service_url)
    log("Sign in with %s / %s, press the round button to connect." % (DEMO_EMAIL, DEMO_PASSWORD))
    log("Connecting points this desktop's system proxy at the client; quitting the client")
    log("(menu, or Ctrl-C here) puts the previous settings back.")
    log("Event log: " + demo.event_log)
    status = demo.client.wait()
    if not demo.events("application_start"):
        # A client already running on this desktop answered the start and was raised instead.
        log("Another Brallenvox is already running on this desktop: quit it and run the demo again.")
        return 1
    return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--out", required=True)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--desktop", action="store_true")
    mode.add_argument("--headless", action="store_true")
    arguments = parser.parse_args()
    os.makedirs(arguments.out, exist_ok=True)

    demo = Demo(arguments)
    # Ctrl-C and a closed terminal end the demo the same way: through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(130))
    status = 1
    try:
        demo.start_node()
        demo.start_service()
        demo.prepare_client_home(keep_config_store=arguments.desktop)
        os.environ["SSL_CERT_FILE"] = demo.node["ca_file"]
        status = run_desktop(demo) if arguments.desktop else run_headless(demo)
    except KeyboardInterrupt:
        log("\nInterrupted.")
        status = 130
    except DemoError as error:
        log("error: %s" % error)
    finally:
        # The client restores the system proxy when it quits on SIGTERM; a client that
        # could not leaves its recovery record, which --restore-system-proxy applies.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if demo.client is not None:
            demo.processes.stop(demo.client, timeout=15)
            demo.restore_system_proxy()
        demo.processes.stop_all()
    return status


if __name__ == "__main__":
    sys.exit(main())
