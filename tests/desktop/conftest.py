"""The desktop agent under Xvfb, with a private D-Bus session, HOME and XDG folders per test."""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_service"))
PYTHON = "/usr/bin/python3"


def build_dir() -> str:
    return os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build", "test"))


def agent_binary() -> str:
    return os.path.join(build_dir(), "agent", "kelvra-agent")


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def read_line(proc, timeout=10.0) -> str:
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise AssertionError("no output in time")
    return proc.stdout.readline().decode().strip()


class Desktop:
    """One private desktop session: X server, session bus, home folder, optional tray watcher."""

    def __init__(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="kelvra-desktop-")
        self.home = os.path.join(self.tmp, "home")
        self.env = dict(os.environ)
        for name, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"), ("XDG_DATA_HOME", "home/.local/share"),
                          ("XDG_CACHE_HOME", "home/.cache"), ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")]:
            path = os.path.join(self.tmp, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["NO_COLOR"] = "1"
        self.env["GDK_BACKEND"] = "x11"
        self.env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(HERE, "lsan.supp") + ":print_suppressions=0"
        self.env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=86"
        self.procs: list[subprocess.Popen] = []
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(self.xvfb)
        self.env["DISPLAY"] = ":" + read_line(self.xvfb)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(self.bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(self.bus)
        self.tray_item = None
        self.watcher = None

    def start_logind(self) -> None:
        """A system bus of its own with dbusmock's logind on it."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(bus)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = read_line(bus)
        mock = subprocess.Popen([PYTHON, "-m", "dbusmock", "--system", "--template", "logind"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(mock)
        wait_for(lambda: subprocess.run(["gdbus", "introspect", "--system", "--dest", "org.freedesktop.login1",
                                         "--object-path", "/org/freedesktop/login1"], env=self.env,
                                        capture_output=True).returncode == 0, what="logind stand-in")

    def emit_prepare_for_sleep(self, going: bool) -> None:
        subprocess.run(["gdbus", "call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                        "/org/freedesktop/login1", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                        "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<true>]" if going else "[<false>]"],
                       env=self.env, check=True, capture_output=True, timeout=10)

    @property
    def data_dir(self) -> str:
        return os.path.join(self.env["XDG_DATA_HOME"], "Kelvra")

    def start_tray_watcher(self) -> None:
        self.watcher = subprocess.Popen([PYTHON, os.path.join(HERE, "tray_watcher.py")], stdout=subprocess.PIPE,
                                        env=self.env)
        self.procs.append(self.watcher)
        assert read_line(self.watcher) == "ready"

    def tray_item_address(self, timeout=20.0) -> tuple[str, str]:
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

    def start_agent(self, *args: str, log_name="agent") -> subprocess.Popen:
        log = open(os.path.join(self.tmp, log_name + ".log"), "wb")
        proc = subprocess.Popen([agent_binary(), *args], stdout=log, stderr=subprocess.STDOUT, env=self.env)
        proc.log_path = log.name
        self.procs.append(proc)
        return proc

    def log(self, proc) -> str:
        with open(proc.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def window_state(self) -> str:
        """"viewable", "unmapped" or "none" (the window was never realised)."""
        out = subprocess.run(["xwininfo", "-name", "Kelvra"], capture_output=True, text=True, env=self.env)
        if out.returncode != 0:
            return "none"
        return "viewable" if "IsViewable" in out.stdout else "unmapped"

    def close_window(self) -> None:
        """Asks the window to close as a window manager does (WM_DELETE_WINDOW)."""
        from Xlib import X, display, protocol
        d = display.Display(self.env["DISPLAY"])
        root = d.screen().root
        target = None
        for w in root.query_tree().children:
            # The shown window, not another top-level window of the same name.
            if w.get_wm_name() == "Kelvra" and w.get_attributes().map_state == X.IsViewable:
                target = w
        assert target is not None, "no window named Kelvra"
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=target, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        target.send_event(event)
        d.flush()
        d.close()

    def close_window_until_hidden(self, timeout: float = 30.0) -> None:
        """Closes the shown window, asking again every few seconds until it is hidden: a close
        request can reach the window before its handlers are connected on a slow machine."""
        deadline = time.monotonic() + timeout
        while True:
            if self.window_state() != "viewable":
                break
            self.close_window()
            try:
                wait_for(lambda: self.window_state() == "unmapped", timeout=3, what="window hidden")
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        assert self.window_state() == "unmapped"

    def child_processes(self, pid: int) -> list[str]:
        out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True, text=True)
        return [line.split(None, 1)[1] for line in out.stdout.splitlines() if line.strip()]

    def screenshot(self, path: str) -> None:
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=30)

    def close(self) -> None:
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


@pytest.fixture
def desktop():
    if not os.path.exists(agent_binary()):
        pytest.skip("kelvra-agent was not built (KELVRA_DESKTOP off)")
    d = Desktop()
    yield d
    d.close()
