"""The desktop agent end to end under Xvfb: start-up visibility, close and second launch, the single
instance, the tray over dbusmenu, quitting."""

import os
import subprocess

from conftest import wait_for


def gdbus(desktop, *args):
    out = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, env=desktop.env,
                         timeout=10)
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


def test_hidden_start_without_accounts_shows_the_window(desktop):
    desktop.add_stored_account("c-1", "")  # stored, but without a token: not started
    os.remove(os.path.join(desktop.data_dir, ".device_token-c-1"))
    desktop.start_tray_watcher()
    agent = desktop.start_agent("--hidden")
    started(desktop, agent)
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown")


def test_close_hides_and_a_second_launch_shows_again(desktop):
    desktop.start_tray_watcher()
    agent = desktop.start_agent()
    started(desktop, agent)
    wait_for(lambda: desktop.window_state() == "viewable", what="window shown")
    desktop.close_window()
    wait_for(lambda: desktop.window_state() == "unmapped", what="window hidden")
    assert agent.poll() is None
    second = desktop.start_agent("--hidden", log_name="second")
    assert second.wait(20) == 0, desktop.log(second)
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
    second = subprocess.run([agent.args[0]], env=env, capture_output=True, text=True, timeout=60)
    assert second.returncode == 1
    assert "already running" in second.stderr
    assert agent.poll() is None


def menu_layout(desktop):
    name, path = desktop.tray_item_address()
    menu_path = gdbus(desktop, "--dest", name, "--object-path", path, "--method",
                      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
    menu_path = menu_path.split("'")[1] if "'" in menu_path else menu_path.split()[1].strip("(),<>")
    from gi.repository import Gio, GLib
    bus = Gio.DBusConnection.new_for_address_sync(
        desktop.env["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    reply = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 10000, None)
    _, (_, _, children) = reply.unpack()
    items = []
    for _, props, _ in children:
        items.append((props.get("type", "standard"), props.get("label", ""), props.get("enabled", True), _))
    return bus, name, menu_path, children


def test_tray_menu_items_and_quit(desktop):
    desktop.start_tray_watcher()
    agent = desktop.start_agent()
    started(desktop, agent)
    bus, name, menu_path, children = menu_layout(desktop)
    entries = [(props.get("type", "standard"), props.get("label"), props.get("enabled", True))
               for _, props, _ in children]
    assert [e[0] for e in entries] == ["standard", "separator", "standard", "standard", "standard", "separator",
                                        "standard"]
    labels = [e[1] for e in entries if e[0] == "standard"]
    # Texts in the user's language (English here), the version in the "update" item.
    assert labels[1:] and "0.2.3" in labels[3]
    assert [e[2] for e in entries if e[0] == "standard"] == [False, True, True, False, True]
    # The status line leaves its starting text once the state is published.
    wait_for(lambda: menu_layout(desktop)[3][0][1].get("label") != entries[0][1], what="status text")
    from gi.repository import GLib
    quit_id = children[6][0]
    bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("s", ""), 0)), None, 0, 10000, None)
    assert agent.wait(30) == 0, desktop.log(agent)
