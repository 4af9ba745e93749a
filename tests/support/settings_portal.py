"""A desktop settings portal stand-in: owns org.freedesktop.portal.Desktop on the session bus and
answers the appearance's "color-scheme" (0 no preference, 1 dark, 2 light). It starts with the
value given as its argument; each number read from stdin becomes the new value and is announced
with SettingChanged, as the desktop does when the user switches."""

import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
scheme = int(sys.argv[1])
bus = None


def on_call(conn, sender, path, iface, method, params, invocation):
    if tuple(params.unpack()) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
        return
    value = GLib.Variant("u", scheme)
    # Read wraps the value in one variant more than ReadOne (the portal's older form).
    invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value) if method == "Read" else value,)))


def on_line(channel, condition):
    global scheme
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    scheme = int(line)
    bus.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                    GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme))))
    bus.flush_sync(None)
    print("sent", flush=True)
    return True


def on_bus(conn, name):
    global bus
    bus = conn
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object(PATH, node.interfaces[0], on_call, lambda *a: GLib.Variant("u", 2), None)


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_line)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda *a: print("ready", flush=True), lambda *a: sys.exit(1))
GLib.MainLoop().run()
