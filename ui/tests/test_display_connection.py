"""The tests' own X client reaches the display the browser shows its window on, also while another
X server holds the display number's socket file."""
import os
import subprocess

import pytest

from test_page import ui_state


@pytest.fixture
def server_in_another_namespace(desktop):
    """An X server in a network namespace of its own on the browser's display number: the abstract
    socket of that number is free there, so it starts and puts its socket in the number's file, as
    a soak run beside the tests does."""
    if os.geteuid() != 0:
        pytest.skip("a network namespace needs root")
    number = os.environ["DISPLAY"].lstrip(":")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["unshare", "--net", "--", "Xvfb", ":" + number, "-displayfd", str(write_end), "-screen", "0", "640x480x24",
         "-nolisten", "tcp", "-noreset", "-nolock"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        started = pipe.readline().strip() == number  # written once it listens
    try:
        assert started, "the second X server did not start"
        yield
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_focus_reaches_the_browser_while_another_server_holds_the_socket_file(page, server_in_another_namespace):
    from Xlib import display

    by_file = display.Display(os.environ["DISPLAY"])
    try:
        assert by_file.screen().root.query_tree().children == [], "the socket file still leads to the browser's server"
    finally:
        by_file.close()
    page.load(state=ui_state())
    page.focus_window()
    assert page.js("return document.hasFocus()")
