"""A desktop without a tray host (no StatusNotifierWatcher on the bus, as a stock GNOME session):
the indicator falls back to a GTK status icon, and the hidden agent is reached by starting it again
or by activating its application id, as the applications menu does."""

import subprocess

from desktop_session import wait_for

APP_ID = "com.dorvanek.kelvra.agent"
SANITIZER_FAULTS = ("AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def bus_name_owned(desktop) -> bool:
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_ID],
                         capture_output=True, text=True, env=desktop.env, timeout=10)
    return "true" in out.stdout


def activate(desktop) -> None:
    """What a desktop's menu does for a D-Bus activatable entry: Activate on the application id."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/" + APP_ID.replace(".", "/"),
                          "--method", "org.freedesktop.Application.Activate", "{}"],
                         capture_output=True, text=True, env=desktop.env, timeout=30)
    assert out.returncode == 0, out.stderr


def no_fault(desktop, proc) -> bool:
    log = desktop.log(proc)
    assert proc.poll() is None and not any(f in log for f in SANITIZER_FAULTS), log[-4000:]
    return True


def test_a_hidden_agent_without_a_tray_host_is_reached_by_the_menu_and_by_a_second_start(desktop):
    desktop.write_config()  # the service is unreachable: the account's state and icon keep changing
    desktop.add_stored_account("c-1", "device-token")
    # Several starts: the status icon's fault showed on about one start in four.
    for attempt in range(4):
        agent = desktop.start_agent("--hidden", log_name=f"agent-{attempt}")
        wait_for(lambda: bus_name_owned(desktop), timeout=60, what="the agent on the bus",
                 explain=lambda: desktop.log(agent))
        assert desktop.window_state() == "none"
        activate(desktop)
        wait_for(lambda: desktop.window_state() == "viewable", timeout=60, what="window shown by activation")
        desktop.close_window_until_hidden()
        second = desktop.start_agent(log_name=f"second-{attempt}")
        assert second.wait(60) == 0, desktop.log(second)
        wait_for(lambda: desktop.window_state() == "viewable", timeout=60, what="window shown by a second start")
        no_fault(desktop, agent)
        agent.terminate()
        agent.wait(30)
        wait_for(lambda: not bus_name_owned(desktop), timeout=30, what="the agent gone from the bus")
        log = desktop.log(agent)
        assert not any(f in log for f in SANITIZER_FAULTS), log[-4000:]
