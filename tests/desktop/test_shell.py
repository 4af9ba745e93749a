"""The desktop agent end to end under Xvfb: start-up visibility, close and second launch, the single
instance, the tray over dbusmenu, quitting."""

import os
import subprocess

from desktop_session import TrayMenu, agent_binary, run_in_terminal, wait_for


def gdbus(desktop, *args):
    out = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, env=desktop.env,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def started(desktop, proc):
    """Set-up is done once the tray has registered with the watcher."""
    desktop.tray_item_address()
    assert proc.poll() is None, desktop.log(proc)


def web_processes(desktop, proc):
    return [name for name in desktop.child_processes(proc.pid) if name.startswith("WebKitWebProces")]


def test_start_by_user_shows_the_window(desktop):
    desktop.start_tray_watcher()
    agent = desktop.start_agent()
    started(desktop, agent)
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown")
    wait_for(lambda: web_processes(desktop, agent), what="web process")
    # The first start switches starting at login on.
    assert open(os.path.join(desktop.data_dir, "autostart_initialised")).read() == "1"


def test_hidden_start_with_a_paired_account_stays_hidden_and_has_no_web_process(desktop):
    desktop.write_config()
    desktop.add_stored_account("c-1", "device-token")
    desktop.start_tray_watcher()
    agent = desktop.start_agent("--hidden")
    started(desktop, agent)
    assert desktop.window_state() == "none"
    assert web_processes(desktop, agent) == []


def maps_webkit(proc):
    with open(f"/proc/{proc.pid}/maps") as f:
        return any("libwebkit2gtk" in line for line in f)


def test_webkit_is_loaded_only_when_the_window_is_first_shown(desktop):
    desktop.write_config()
    desktop.add_stored_account("c-1", "device-token")
    desktop.start_tray_watcher()
    agent = desktop.start_agent("--hidden")
    started(desktop, agent)
    assert not maps_webkit(agent)
    second = desktop.start_agent("--hidden", log_name="second")  # a second launch shows the window
    assert second.wait(120) == 0, desktop.log(second)
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown")
    wait_for(lambda: web_processes(desktop, agent), what="web process")
    assert maps_webkit(agent)


def test_hidden_start_without_accounts_shows_the_window(desktop):
    desktop.add_stored_account("c-1", "")  # stored, but without a token: listed, never started
    desktop.start_tray_watcher()
    agent = desktop.start_agent("--hidden")
    started(desktop, agent)
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown")


def test_close_hides_and_a_second_launch_shows_again(desktop):
    desktop.start_tray_watcher()
    agent = desktop.start_agent()
    started(desktop, agent)
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown")
    desktop.close_window_until_hidden()
    assert agent.poll() is None
    second = desktop.start_agent("--hidden", log_name="second")
    assert second.wait(120) == 0, desktop.log(second)
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown again")
    assert agent.poll() is None


def test_an_agent_in_another_bus_session_on_the_same_data_folder_exits(desktop):
    desktop.start_tray_watcher()
    agent = desktop.start_agent()
    started(desktop, agent)
    other_bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                                 env=desktop.env)
    desktop.procs.append(other_bus)
    env = dict(desktop.env, DBUS_SESSION_BUS_ADDRESS=other_bus.stdout.readline().decode().strip())
    # From a terminal: the error is written there (from a menu it would be a dialog).
    status, written = run_in_terminal([agent.args[0]], env)
    assert status == 1
    assert "already running" in written
    assert agent.poll() is None



def test_tray_menu_items_and_quit(desktop):
    desktop.start_tray_watcher()
    agent = desktop.start_agent()
    started(desktop, agent)
    menu = TrayMenu(desktop)
    items = menu.items()
    assert [kind for _, kind, _, _ in items] == ["standard", "separator", "standard", "standard", "standard",
                                                 "separator", "standard"]
    standard = [(label, enabled) for _, kind, label, enabled in items if kind == "standard"]
    # English texts here (no language set); the status line shows the published state.
    assert standard == [("Setup incomplete", False), ("Open Kelvra", True), ("Refresh printers", True),
                        ("Version 0.2.3", False), ("Quit Kelvra", True)]
    # "open" shows a hidden window.
    desktop.close_window_until_hidden()
    menu.click(items[2][0])
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown by the tray")
    menu.click(items[6][0])
    assert agent.wait(120) == 0, desktop.log(agent)
    assert "ERROR" not in desktop.log(agent) and "Sanitizer" not in desktop.log(agent), desktop.log(agent)


def test_a_set_up_error_ends_the_agent_before_any_window(desktop):
    os.makedirs(desktop.data_dir, exist_ok=True)
    with open(os.path.join(desktop.data_dir, "config.json"), "w") as f:
        f.write('{"supabase_url": "https://x.test"}')
    # Started from a terminal, the error is written there and the agent ends at once (from a
    # menu it is shown in a dialog first: test_told_on_screen.py).
    status, written = run_in_terminal([agent_binary()], desktop.env)
    assert status == 1
    assert "invalid config.json" in written
    assert desktop.window_state() == "none"
