"""dbusmock's logind, plus a record of when each inhibitor was let go.

Inhibit hands out the write end of a pipe as dbusmock's own template does; when the holder
closes its end, the time is noted, so a test can check what the holder did before it let the
system sleep. Load it with `python3 -m dbusmock --system --template <this file>`; read the
record with the mock method ReleasedInhibitors (a JSON list of {"what", "who", "mode",
"released_at"}, the time in seconds since the epoch).
"""

import json
import os
import time

import dbus
from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates.logind import *  # noqa: F401,F403  (the logind template as it is)
from dbusmock.templates.logind import MAIN_IFACE
from gi.repository import GLib


@dbus.service.method(MAIN_IFACE, in_signature="ssss", out_signature="h")
def Inhibit(_, what, who, why, mode):
    if not hasattr(mockobject, "inhibitors"):
        mockobject.inhibitors = []
    if not hasattr(mockobject, "released_inhibitors"):
        mockobject.released_inhibitors = []
    fd_r, fd_w = os.pipe()
    inhibitor = (what, who, why, mode, 1000, 123456)
    mockobject.inhibitors.append(inhibitor)

    def dropped(fd, _cond):
        mockobject.released_inhibitors.append({"what": str(what), "who": str(who), "mode": str(mode),
                                               "released_at": time.time()})
        os.close(fd)
        mockobject.inhibitors.remove(inhibitor)
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, fd_r, GLib.IO_HUP, dropped)
    GLib.idle_add(os.close, fd_w)
    return fd_w


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="s")
def ReleasedInhibitors(_):
    return json.dumps(getattr(mockobject, "released_inhibitors", []))
