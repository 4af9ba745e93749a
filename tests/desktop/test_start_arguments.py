"""The command line as launchers and desktops meet it: an argument the agent does not know (a
launcher's own option, a field code, a file) is passed over, and the agent starts all the same;
only the exact "--hidden" keeps the window hidden."""

import select

import pytest

from desktop_session import wait_for


def set_up_done(desktop, agent) -> None:
    """Until the tray has registered (set-up done); an agent that ends first fails at once."""
    wait_for(lambda: agent.poll() is not None or select.select([desktop.watcher.stdout], [], [], 0)[0],
             what="the tray to register", explain=lambda: desktop.log(agent))
    assert agent.poll() is None, f"kelvra-agent ended ({agent.returncode})\n{desktop.log(agent)}"
    desktop.tray_item_address()


@pytest.mark.parametrize("args, paired, window_shown", [
    (["--frobnicate"], False, True),
    (["-q", "%U", "file:///tmp/a.pdf"], False, True),
    # Not the flag: the window shows although an account is paired.
    (["--hidden=1"], True, True),
    (["--Hidden"], True, True),
    # The flag beside a stranger keeps the paired agent hidden.
    (["--frobnicate", "--hidden"], True, False),
], ids=["unknown option", "field code and files", "flag with a value", "flag in other case",
        "flag beside a stranger"])
def test_an_argument_the_agent_does_not_know_is_ignored(desktop, args, paired, window_shown):
    if paired:
        desktop.write_config()
        desktop.add_stored_account("c-1", "device-token")
    desktop.start_tray_watcher()
    agent = desktop.start_agent(*args)
    set_up_done(desktop, agent)
    if window_shown:
        wait_for(lambda: desktop.window_state() == "viewable", what="window shown", explain=lambda: desktop.log(agent))
    else:
        assert desktop.window_state() == "none", desktop.log(agent)
    log = desktop.log(agent)
    for argument in args:
        if argument != "--hidden":
            assert f"argument '{argument}' ignored" in log, log
