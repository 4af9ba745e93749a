"""The real desktop agent in a private desktop session: Xvfb, a D-Bus session bus, HOME and XDG
folders of its own, a tray watcher, a logind stand-in, WebDriver on the agent's own view.

Shared by the desktop tests and the end-to-end scenarios."""

from __future__ import annotations

import ctypes
import json
import os
import pty
import random
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_service"))
PYTHON = "/usr/bin/python3"

from x_display import open_display  # noqa: E402


def build_dir() -> str:
    return os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build", "test"))


def agent_binary() -> str:
    return os.path.join(build_dir(), "agent", "kelvra-agent")



class Timeout(AssertionError):
    """A wait that ran out of time."""


def wait_for(predicate, timeout=120.0, interval=0.05, what="condition", explain=lambda: ""):
    """Polls `predicate` until it gives a true value; fails naming `what` and the explanation. The
    limit is only there to end a test that waits in vain: on a loaded machine anything may be slow."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:g} s waiting for {what}\n{explain()}".rstrip())
        time.sleep(interval)


def read_line(proc, timeout=60.0) -> str:
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise AssertionError("no output in time")
    return proc.stdout.readline().decode().strip()


_PR_SET_PDEATHSIG = 1


def _own_group_dying_with_parent() -> None:
    # In the child before exec.
    os.setpgrp()
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Desktop:
    """One private desktop session: X server, session bus, home folder, optional tray watcher."""

    def __init__(self, own_network_namespace: bool = False) -> None:
        self.tmp = tempfile.mkdtemp(prefix="kelvra-desktop-")
        self.home = os.path.join(self.tmp, "home")
        self.env = dict(os.environ)
        for name, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"), ("XDG_DATA_HOME", "home/.local/share"),
                          ("XDG_CACHE_HOME", "home/.cache"), ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")]:
            path = os.path.join(self.tmp, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        self.env.pop("WAYLAND_DISPLAY", None)
        # The tests read the agent's windows on the accessibility bus: a NO_AT_BRIDGE left in the
        # environment (the page's tests set one for their browser) would keep the agent off it.
        self.env.pop("NO_AT_BRIDGE", None)
        self.env["NO_COLOR"] = "1"
        self.env["GDK_BACKEND"] = "x11"
        # use_tls=0: the leak checker's thread scan crashes (signal 11 in its tracer) on a program
        # that loaded WebKit with dlopen, as the agent does when the window is first shown.
        self.env["LSAN_OPTIONS"] = ("suppressions=" + os.path.join(HERE, "desktop_lsan.supp")
                                    + ":print_suppressions=0:use_tls=0")
        self.env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=86"
        self.procs: list[subprocess.Popen] = []
        # -noreset: by default the server resets each time its last client leaves, and a client
        # that connects meanwhile (the agent, while a test polls the screen) is refused or cut.
        # In a network namespace of its own (the soak) the server's abstract socket is private, but
        # its file in /tmp/.X11-unix is shared: it would take the place of another server's file of
        # the same number and delete it at its end. Its clients reach it by the abstract socket.
        private = ["-nolisten", "unix"] if own_network_namespace else []
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                      "-noreset", *private],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(self.xvfb)
        self.env["DISPLAY"] = ":" + read_line(self.xvfb)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(self.bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(self.bus)
        self.tray_item = None
        self.drivers = []
        self.watcher = None

    def start_logind(self) -> None:
        """A system bus of its own with dbusmock's logind on it (logind_template.py, which also
        notes when each inhibitor is let go)."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = read_line(bus)
        mock = subprocess.Popen([PYTHON, "-m", "dbusmock", "--system", "--template",
                                 os.path.join(HERE, "logind_template.py")], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(mock)
        wait_for(lambda: subprocess.run(["gdbus", "introspect", "--system", "--dest", "org.freedesktop.login1",
                                         "--object-path", "/org/freedesktop/login1"], env=self.env,
                                        capture_output=True).returncode == 0, what="logind stand-in")

    def emit_prepare_for_sleep(self, going: bool) -> None:
        subprocess.run(["gdbus", "call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                        "/org/freedesktop/login1", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                        "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<true>]" if going else "[<false>]"],
                       env=self.env, check=True, capture_output=True, timeout=60)

    def logind_call(self, interface: str, method: str):
        """A method of the logind stand-in without arguments; its answer unpacked."""
        from gi.repository import GLib
        out = subprocess.run(["gdbus", "call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                              "/org/freedesktop/login1", "--method", f"{interface}.{method}"],
                             env=self.env, check=True, capture_output=True, text=True, timeout=60)
        return GLib.Variant.parse(None, out.stdout.strip(), None, None).unpack()

    def inhibitors(self) -> list[tuple[str, str, str]]:
        """The inhibitors logind holds, as (what, who, mode)."""
        (held,) = self.logind_call("org.freedesktop.login1.Manager", "ListInhibitors")
        return [(what, who, mode) for what, who, _, mode, _, _ in held]

    def released_inhibitors(self) -> list[dict]:
        """Each inhibitor let go so far, oldest first, with the time it was let go."""
        (text,) = self.logind_call("org.freedesktop.DBus.Mock", "ReleasedInhibitors")
        return json.loads(text)

    @property
    def data_dir(self) -> str:
        return os.path.join(self.env["XDG_DATA_HOME"], "Kelvra")

    def start_tray_watcher(self) -> None:
        self.watcher = subprocess.Popen([PYTHON, os.path.join(HERE, "tray_watcher.py")], stdout=subprocess.PIPE,
                                        env=self.env)
        self.procs.append(self.watcher)
        assert read_line(self.watcher) == "ready"

    def tray_item_address(self, timeout=120.0) -> tuple[str, str]:
        if self.tray_item is None:
            name, path = read_line(self.watcher, timeout).split(" ", 1)
            self.tray_item = (name, path)
        return self.tray_item

    def write_config(self, supabase_url="https://127.0.0.1:9", anon_key="key") -> None:
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump({"supabase_url": supabase_url, "anon_key": anon_key}, f)

    def add_stored_account(self, computer_id: str, token: str, realtime=None, email=None) -> None:
        """An account as a pairing stores it: a record in accounts.json and its token file."""
        os.makedirs(self.data_dir, exist_ok=True)
        path = os.path.join(self.data_dir, "accounts.json")
        accounts = json.load(open(path)) if os.path.exists(path) else []
        accounts.append({"computer_id": computer_id, "computer_name": "Desk",
                         "realtime": realtime or {"url": "http://127.0.0.1:9", "key": "key", "topic": "agent:" + computer_id},
                         "account_email": email})
        with open(path, "w") as f:
            json.dump(accounts, f)
        if token:
            token_path = os.path.join(self.data_dir, ".device_token-" + computer_id)
            with open(token_path, "w") as f:
                f.write(token)
            os.chmod(token_path, 0o600)

    def pair_with(self, fake, email="desk@kelvra.test") -> dict:
        """A computer paired with `email` at the fake service, stored for the agent."""
        computer = fake.add_computer(email)
        self.add_stored_account(computer["id"], computer["device_token"], computer["realtime"], email)
        return computer

    @property
    def spool_dir(self) -> str:
        return os.path.join(self.env["XDG_CACHE_HOME"], "Kelvra", "spool")

    def start_agent(self, *args: str, log_name="agent", extra_env=None, binary=None,
                    own_group=False) -> subprocess.Popen:
        """With `own_group` the agent leads a process group of its own, so that a kill of the
        group reaches the spooler tools it started, and it dies with the test process."""
        log = open(os.path.join(self.tmp, log_name + ".log"), "wb")
        proc = subprocess.Popen([binary or agent_binary(), *args], stdout=log, stderr=subprocess.STDOUT,
                                env={**self.env, **(extra_env or {})},
                                preexec_fn=_own_group_dying_with_parent if own_group else None)
        proc.log_path = log.name
        self.procs.append(proc)
        return proc

    def log(self, proc) -> str:
        with open(proc.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def _agent_windows(self, d) -> list:
        """The top-level windows of the agent's own window: named Kelvra and of the program's
        class. Without a tray host the tray's stand-in is a small window of its own whose name is
        the tooltip, which is "Kelvra" alone until the first status is shown."""
        from Xlib import error
        found = []
        for w in d.screen().root.query_tree().children:
            try:
                if w.get_wm_name() == "Kelvra" and (w.get_wm_class() or ("", ""))[1] == "Kelvra-agent":
                    found.append(w)
            except error.BadWindow:  # gone between the listing and the reading
                continue
        return found

    def window_state(self) -> str:
        """"viewable", "unmapped" or "none" (the window was never realised)."""
        from Xlib import X, error
        d = open_display(self.env["DISPLAY"])
        try:
            states = []
            for w in self._agent_windows(d):
                try:
                    states.append(w.get_attributes().map_state)
                except error.BadWindow:
                    continue
        finally:
            d.close()
        if not states:
            return "none"
        return "viewable" if X.IsViewable in states else "unmapped"

    def close_window(self) -> bool:
        """Asks the shown window to close as a window manager does (WM_DELETE_WINDOW); False when
        no window named Kelvra is shown."""
        from Xlib import X, error, protocol
        d = open_display(self.env["DISPLAY"])
        try:
            target = None
            for w in self._agent_windows(d):
                try:
                    # The shown window, not another top-level window of the same name.
                    if w.get_attributes().map_state == X.IsViewable:
                        target = w
                except error.BadWindow:  # gone between the listing and the reading
                    continue
            if target is None:
                return False
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=target, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            target.send_event(event)
            # Until the server has taken the request: a connection closed right after a mere
            # flush loses it now and then, and the window never hears of it.
            d.sync()
            return True
        finally:
            d.close()

    def close_window_until_hidden(self, timeout: float = 120.0) -> None:
        """Closes the window once it is shown and waits until it is hidden. One request: the window
        hears every request the server took, so asking again would only hide a lost one. The wait
        for a shown window covers a caller that knows only that set-up is done (the tray registered
        before the window's mapping reached the server)."""
        wait_for(self.close_window, timeout=timeout, what="a shown window named Kelvra to close",
                 explain=lambda: f"the window is {self.window_state()}")
        wait_for(lambda: self.window_state() == "unmapped", timeout=timeout, what="the window hidden")

    def child_processes(self, pid: int) -> list[str]:
        out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True, text=True)
        return [line.split(None, 1)[1] for line in out.stdout.splitlines() if line.strip()]

    def screenshot(self, path: str) -> None:
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=120)

    def close(self) -> None:
        for driver in self.drivers:
            try:
                driver.quit()
            except Exception:
                pass
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class TrayMenu:
    """The agent's tray menu as a tray host reads it: over dbusmenu from the registered item."""

    def __init__(self, desktop):
        from gi.repository import Gio
        self.name, item_path = desktop.tray_item_address()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.menu_path = self.call(item_path, "org.freedesktop.DBus.Properties", "Get",
                                   ("(ss)", ("org.kde.StatusNotifierItem", "Menu")))[0]

    def call(self, path, interface, method, args):
        from gi.repository import Gio, GLib
        return self.bus.call_sync(self.name, path, interface, method, GLib.Variant(*args), None,
                                  Gio.DBusCallFlags.NONE, 60000, None).unpack()

    def items(self):
        """(id, type, label, enabled) of each entry, top to bottom."""
        _, (_, _, children) = self.call(self.menu_path, "com.canonical.dbusmenu", "GetLayout", ("(iias)", (0, -1, [])))
        return [(i, p.get("type", "standard"), p.get("label"), p.get("enabled", True)) for i, p, _ in children]

    def click(self, item_id):
        from gi.repository import GLib
        self.call(self.menu_path, "com.canonical.dbusmenu", "Event",
                  ("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))


def process_ended(pid: int) -> bool:
    """Whether the process `pid` has ended (gone, or a zombie not yet reaped by its parent). Its
    /proc entry can go at any moment: it is read once, never checked first."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True
    # The state follows the command name in parentheses, which may itself hold blanks.
    return stat[stat.rindex(")") + 2:].startswith(("Z", "X"))


def dialogs_of(desktop, app="kelvra-agent", press=None) -> tuple[list, bool]:
    """The program's dialogs as a screen reader meets them ({"title", "texts", "buttons"} each,
    read through the accessibility bus), and whether the button named `press` was pressed."""
    done = subprocess.run([PYTHON, os.path.join(HERE, "atspi_dialog.py"), app, *(["--press", press] if press else [])],
                          env=desktop.env, capture_output=True, text=True, timeout=120)
    found = json.loads(done.stdout) if done.stdout.strip() else []
    return found, done.returncode == 0


def run_in_terminal(args, env, timeout=120.0) -> tuple[int, str]:
    """Runs a program as from a terminal (its standard output and error are a pseudo-terminal):
    its exit status and what it wrote there."""
    ours, theirs = pty.openpty()
    try:
        done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=theirs, stderr=theirs, timeout=timeout)
    finally:
        os.close(theirs)
    written = b""
    try:
        while chunk := os.read(ours, 65536):
            written += chunk
    except OSError:  # EIO: the other end is closed and everything was read
        pass
    finally:
        os.close(ours)
    return done.returncode, written.decode(errors="replace")


def free_port():
    """A port on 127.0.0.1 for a server the test starts next. It lies below the range the system
    hands out by itself: a port taken from that range and let go is soon handed to another test's
    listener or connection, which then holds it or answers in place of the server meant for it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        high = 32768
    low = min(20000, high // 2)
    while True:
        port = random.randrange(low, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def install_fake_browser(desktop, then=None):
    """GIO's default handler for https: a script that records the address it was given, then
    runs the command `then` (a list of words; the address is appended) when one is given."""
    apps = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    record = os.path.join(desktop.tmp, "opened.txt")
    script = os.path.join(desktop.tmp, "browser.sh")
    follow = "" if not then else "exec " + " ".join(shlex.quote(word) for word in then) + ' "$1"\n'
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {record}\n{follow}')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Fake\nExec={script} %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
    with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                "x-scheme-handler/http=fake-browser.desktop\n")
    return record


def start_webdriver(desktop, *args: str):
    """The agent started by WebKitWebDriver (with --automation and `args`), its window shown and
    the page loaded with its bridge; the driver is stopped when the desktop closes."""
    from selenium import webdriver
    from selenium.webdriver.common.options import ArgOptions

    port = free_port()
    log = open(os.path.join(desktop.tmp, "driver.log"), "wb")
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=desktop.env, stdout=log,
                                   stderr=subprocess.STDOUT)
    desktop.procs.append(driver_proc)
    desktop.driver_proc = driver_proc
    wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, what="WebDriver port")
    options = ArgOptions()
    options.set_capability("browserName", "kelvra-agent")
    options.set_capability("webkitgtk:browserOptions", {"binary": agent_binary(), "args": ["--automation", *args]})
    driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
    driver.set_script_timeout(120)
    wait_for(lambda: driver.execute_script("return typeof window.shell === 'object' && document.readyState"),
             what="page with its bridge")
    desktop.drivers.append(driver)
    return driver
