"""A Secret Service that falls silent: it owns org.freedesktop.secrets on the session bus (so
that the bus starts no real keyring) and at first refuses every call at once with an error, as
a keyring that cannot be used does, so a program falls back to what it keeps elsewhere. After
the line "silent" on its input it keeps every call pending for ever, as a keyring stuck behind
an unlock prompt nobody answers does.

Prints "ready" once it owns the name and "silent" when it has fallen silent; then one line per
call it holds: "<unix time> <interface>.<member> <object path>"."""

import sys
import time

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"
DO_NOT_QUEUE = 4
PRIMARY_OWNER = 1

silent = False
held = []  # the calls kept unanswered


def refuse(bus, message):
    bus.send_message(message.new_method_error_literal("org.freedesktop.DBus.Error.Failed", "the keyring is not usable"),
                     Gio.DBusSendMessageFlags.NONE)
    return GLib.SOURCE_REMOVE


def on_message(bus, message, incoming):
    if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
        return message
    if silent:
        held.append(message)
        print(f"{time.time():.3f} {message.get_interface()}.{message.get_member()} {message.get_path()}", flush=True)
    else:
        GLib.idle_add(refuse, bus, message)  # answered from the main loop, not the bus thread
    return None  # taken out of the connection's own handling


def on_input(channel, _condition):
    global silent
    line = channel.readline()
    if line.strip() == "silent":
        silent = True
        print("silent", flush=True)
    return bool(line)


def main() -> int:
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.add_filter(on_message)
    (reply,) = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                             GLib.Variant("(su)", (NAME, DO_NOT_QUEUE)), GLib.VariantType("(u)"),
                             Gio.DBusCallFlags.NONE, 10000, None).unpack()
    if reply != PRIMARY_OWNER:
        print(f"could not own {NAME} ({reply})", file=sys.stderr, flush=True)
        return 1
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      on_input)
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
