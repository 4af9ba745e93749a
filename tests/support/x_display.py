"""The tests' own X connections (python-xlib), to the server the programs under test use."""
import socket


def open_display(name: str):
    """A python-xlib Display for `name` (":N"), reached by the abstract socket first.

    python-xlib takes the file /tmp/.X11-unix/XN before the abstract socket of the same name;
    libxcb (GTK, WebKit, the agent) the other way round. An X server started in a network namespace
    of its own finds the abstract name of a number in use here free, takes the number and puts its
    own socket in that file: python-xlib would then read another server's windows, and lose its
    connection when that server ends ("Broken pipe"). The abstract name cannot be taken over."""
    from Xlib import display
    from Xlib.support import connect

    by_file_first = connect.get_socket

    def abstract_first(dname, protocol, host, dno):
        if protocol in (None, "unix") and host in ("", "unix"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect("\0/tmp/.X11-unix/X%d" % dno)
                return s
            except OSError:  # a server without an abstract socket
                s.close()
        return by_file_first(dname, protocol, host, dno)

    connect.get_socket = abstract_first
    try:
        return display.Display(name)
    finally:
        connect.get_socket = by_file_first
