#!/usr/bin/python3
"""Plays the system bus's login manager and network manager for tests.

Owns org.freedesktop.login1 and org.freedesktop.NetworkManager on the bus named by
DBUS_SYSTEM_BUS_ADDRESS and announces what the test asks, when it asks: the test calls
org.brallenvox.StandIn.Emit(what) at /org/brallenvox/StandIn, and the announcement goes
out before the call returns, from the connection that owns the names (a receiver that
listens to the real senders only hears it from there). `what` is one of:
  sleep, wake                 login1 Manager.PrepareForSleep(true / false)
  nm-state:<number>           NetworkManager StateChanged(<number>), 70 = connected global
Prints "ready" on stdout once both names are owned; exits when stdin closes.
Run it with /usr/bin/python3: the Debian one has the GObject bindings.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.brallenvox.StandIn">
    <method name="Emit"><arg type="s" name="what" direction="in"/></method>
  </interface>
</node>
"""

NAMES = ("org.freedesktop.login1", "org.freedesktop.NetworkManager")


def announce(bus, what):
    if what in ("sleep", "wake"):
        bus.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "PrepareForSleep", GLib.Variant("(b)", (what == "sleep",)))
    elif what.startswith("nm-state:"):
        bus.emit_signal(None, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                        "StateChanged", GLib.Variant("(u)", (int(what.split(":", 1)[1]),)))
    else:
        raise ValueError(what)
    bus.flush_sync(None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    for name in NAMES:
        # 4 = do not queue; the reply 1 says this connection is the primary owner.
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            print("could not own " + name, file=sys.stderr)
            return 1

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        try:
            announce(connection, parameters.unpack()[0])
        except ValueError as error:
            invocation.return_dbus_error("org.brallenvox.StandIn.Error", "unknown announcement: %s" % error)
            return
        invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object("/org/brallenvox/StandIn", node.interfaces[0], on_call, None, None)

    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *args: loop.quit() or False)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
