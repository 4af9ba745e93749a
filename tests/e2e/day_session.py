"""The desktop of the user's-day scenario: the real agent in a private desktop session (tests/support
desktop_session), with a keyring, a notification daemon, a default browser that completes sign-ins,
the fake service over HTTPS and two CUPS rig queues; and the user's hands and eyes on the agent's
window (WebDriver attached to the agent's own view)."""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys

import pytest

from harness import Queue, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from desktop_session import (PYTHON, Desktop, TrayMenu, agent_binary, build_dir, dialogs_of,  # noqa: E402
                             free_port, install_fake_browser, wait_for)
from fake_service import FakeService  # noqa: E402

SECRET_SERVICE = "com.dorvanek.kelvra.agent"


def tls_files() -> tuple[str, str]:
    """The certificate the agent of a KELVRA_E2E_ROOT build trusts, and its key."""
    folder = os.path.join(build_dir(), "e2e-tls")
    return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")


class DayDesktop:
    def __init__(self) -> None:
        self.desktop = Desktop()
        self.fake = None
        self.queues: list[Queue] = []
        self.agent = None
        self.driver = None
        self.tray = None
        self.accounts: dict[str, str] = {}  # who → computer id, while paired
        self.broken = None  # the step that failed
        self.shots = os.path.join(build_dir(), "e2e-users-day")
        self.shot_count = 0

    @classmethod
    def start(cls) -> "DayDesktop":
        if not os.path.exists(agent_binary()):
            pytest.skip("kelvra-agent was not built (KELVRA_DESKTOP off)")
        cert, key = tls_files()
        if not os.path.exists(cert):
            pytest.skip("this build trusts no local service: configure it with -DKELVRA_E2E_ROOT=ON (./test.sh does)")
        day = cls()
        try:
            day._start(cert, key)
        except BaseException:
            day.close()
            raise
        return day

    def _start(self, cert: str, key: str) -> None:
        os.makedirs(self.shots, exist_ok=True)
        for old in os.listdir(self.shots):
            os.remove(os.path.join(self.shots, old))
        d = self.desktop
        # The language the agent reads first; the page follows the agent's.
        d.env["LANGUAGE"] = "tr_TR"
        self._start_keyring()
        self.notifications_mock = subprocess.Popen([PYTHON, "-m", "dbusmock", "--template", "notification_daemon"],
                                                   env=d.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(self.notifications_mock)
        wait_for(lambda: self._gdbus_ok("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
                 what="notification daemon")
        d.start_tray_watcher()
        self.visits = os.path.join(d.tmp, "visits.txt")
        self.opened = install_fake_browser(d, then=["env", f"SSL_CERT_FILE={cert}", PYTHON,
                                                    os.path.join(ROOT, "tests", "fake_service", "fake_browser.py"),
                                                    "--log", self.visits])
        self.fake = FakeService(tls_files=(cert, key), extra_args=["--exit-with-parent"]).start()
        d.write_config(self.fake.base_url, self.fake.anon_key)
        self.queues = [Queue(), Queue()]
        self._start_agent_with_webdriver()
        self.tray = TrayMenu(d)

    def _gdbus_ok(self, name: str, path: str) -> bool:
        return subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", path],
                              env=self.desktop.env, capture_output=True, timeout=60).returncode == 0

    def _start_keyring(self) -> None:
        """A login keyring, unlocked and the default, as a desktop session has: the agent keeps
        tokens there. It is made through the keyring's own call for that, without a prompt:
        `--unlock` makes it a moment after the service is up, or now and then not at all, and a
        store that finds no default keyring waits for a prompt to create one, for ever."""
        from gi.repository import Gio, GLib
        d = self.desktop
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets"], env=d.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(keyring)
        wait_for(lambda: self._gdbus_ok("org.freedesktop.secrets", "/org/freedesktop/secrets"), what="keyring")
        bus = Gio.DBusConnection.new_for_address_sync(
            d.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

        def call(interface, method, signature, args):
            return bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
                                 GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, 10000, None).unpack()

        try:
            _, session = call("org.freedesktop.Secret.Service", "OpenSession", "(sv)", ("plain", GLib.Variant("s", "")))
            login = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
                         "(a{sv}(oayays))", ({"org.freedesktop.Secret.Collection.Label": GLib.Variant("s", "login")},
                                             (session, b"", b"day-password", "text/plain")))[0]
            call("org.freedesktop.Secret.Service", "SetAlias", "(so)", ("default", login))
        finally:
            bus.close_sync(None)

    def _start_agent_with_webdriver(self) -> None:
        """The agent started as a user starts it (plus --automation), and WebDriver attached to its
        view through the inspector server: the test owns the process, its exit code and its log."""
        from selenium import webdriver
        from selenium.webdriver.common.options import ArgOptions

        d = self.desktop
        inspector = free_port()
        d.env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector}"
        try:
            self.agent = d.start_agent("--automation")
        finally:
            del d.env["WEBKIT_INSPECTOR_SERVER"]
        wait_for(lambda: self.agent.poll() is not None or socket.socket().connect_ex(("127.0.0.1", inspector)) == 0,
                 timeout=120, what="the agent's inspector server")
        assert self.agent.poll() is None, d.log(self.agent)
        port = free_port()
        log = open(os.path.join(d.tmp, "driver.log"), "wb")
        driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
                                       env=d.env, stdout=log, stderr=subprocess.STDOUT)
        d.procs.append(driver_proc)
        wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, what="WebDriver port")
        options = ArgOptions()
        options.set_capability("browserName", "kelvra-agent")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        self.driver.set_script_timeout(120)
        d.drivers.append(self.driver)
        wait_for(lambda: self.page("return typeof window.shell === 'object' && document.readyState === 'complete'"),
                 timeout=120, what="the page with its bridge")

    def close(self) -> None:
        self.desktop.close()
        for queue in self.queues:
            try:
                queue.remove()
            except Exception:
                pass
        if self.fake is not None:
            self.fake.stop()

    # ---- waiting and explaining --------------------------------------------------------------

    def explain(self) -> str:
        lines = []
        try:
            lines.append("window text:\n" + self.page("return document.body.innerText"))
        except Exception as e:  # the explanation must not hide the real failure
            lines.append(f"(window unreadable: {e})")
        try:
            lines.append("last service requests: " + "; ".join(
                f"{r['method']} {r['path']} {r['status']}" for r in self.fake.requests()[-20:]))
        except Exception as e:
            lines.append(f"(service unreadable: {e})")
        if self.agent is not None:
            lines.append(f"agent exit code: {self.agent.poll()}")
            lines.append("agent log (end):\n" + self.desktop.log(self.agent)[-6000:])
        return "\n".join(lines)

    def wait(self, what: str, predicate, timeout: float = 120.0):
        def check():
            if self.agent.poll() is not None:
                raise AssertionError(f"the agent exited ({self.agent.returncode}) while waiting for {what}\n"
                                     + self.explain())
            return predicate()
        return wait_until(what, check, timeout, self.explain, interval=0.1)

    def shot(self, name: str, showing: str | None = None) -> str:
        """The whole window as the user sees it now, scrolled to the element `showing` when given,
        kept in the build folder."""
        self.shot_count += 1
        path = os.path.join(self.shots, f"{self.shot_count:02d}-{name}.png")
        try:
            if showing is not None:
                self.page("document.getElementById(arguments[0]).scrollIntoView({block: 'center'})", showing)
            # Two animation frames: the last change is painted.
            self.driver.execute_async_script(
                "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
            self.driver.get_screenshot_as_file(path)
        except Exception:
            pass
        return path

    def dump_threads(self, name: str) -> None:
        """Where each of the agent's threads stands, for a step that timed out (when gdb is there)."""
        if self.agent is None or self.agent.poll() is not None or not shutil.which("gdb"):
            return
        done = subprocess.run(["gdb", "-p", str(self.agent.pid), "-batch", "-ex", "thread apply all bt 30"],
                              capture_output=True, timeout=120)
        with open(os.path.join(self.shots, f"{name}-agent-threads.txt"), "wb") as f:
            f.write(done.stdout + done.stderr)

    # ---- the user's eyes and hands on the window ---------------------------------------------

    def page(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def displayed(self, element_id: str) -> bool:
        return self.page("const e = document.getElementById(arguments[0]);"
                         "return !!e && e.getClientRects().length > 0", element_id)

    def text(self, element_id: str) -> str:
        return self.page("const e = document.getElementById(arguments[0]); return e ? e.textContent.trim() : null",
                         element_id)

    def text_of(self, selector: str) -> str:
        return self.page("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null",
                         selector)

    def value(self, element_id: str) -> str:
        return self.driver.find_element("id", element_id).get_attribute("value")

    def click(self, element_id: str) -> None:
        self.driver.find_element("id", element_id).click()

    def type(self, element_id: str, text: str) -> None:
        field = self.driver.find_element("id", element_id)
        field.clear()
        field.send_keys(text)

    def click_text(self, css_class: str, text: str) -> None:
        for button in self.driver.find_elements("css selector", "." + css_class):
            if button.text.strip() == text:
                button.click()
                return
        raise AssertionError(f"no .{css_class} reading {text!r}\n" + self.explain())

    def click_tab(self, name: str) -> None:
        self.driver.find_element("css selector", f".tab[data-tab='{name}']").click()

    def rows(self, list_id: str) -> list[tuple[str, str]]:
        """(name, first detail line) of each entry of a list in the window."""
        return [tuple(row) for row in self.page(
            "return [...document.querySelectorAll('#' + arguments[0] + ' > li')].map(li => ["
            "(li.querySelector('.name') || li).textContent.trim(),"
            "(li.querySelector('.meta') || {textContent: ''}).textContent.trim()])", list_id)]

    def jobs(self) -> list[tuple[str, str]]:
        return self.rows("jobs")

    def account_rows(self) -> list[tuple[str, str]]:
        return self.rows("accounts")

    def account_emails(self) -> list[str]:
        return [name for name, _ in self.account_rows()]

    def printer_names(self) -> list[str]:
        return [name for name, _ in self.rows("printers")]

    def remove_account(self, shown: str) -> str:
        """Clicks "Hesabı kaldır" of the account shown as `shown` and confirms; gives the question."""
        from selenium.common.exceptions import StaleElementReferenceException

        def click_its_button() -> bool:
            # The list is drawn anew when an account changes (its connection comes or goes): a
            # row found a moment ago may be gone, and then the user looks again.
            try:
                for item in self.driver.find_elements("css selector", "#accounts > li"):
                    if item.find_element("css selector", ".name").text.strip() == shown:
                        item.find_element("css selector", "button").click()
                        return True
                raise AssertionError(f"no account {shown!r} in the window\n" + self.explain())
            except StaleElementReferenceException:
                return False
        wait_for(click_its_button, what=f"a click on the remove button of {shown}")
        # The question is a dialog of the agent's window (WebDriver's alert commands answer only
        # WebKit's own dialog): answered as a user does, through what a screen reader sees.
        asked = wait_for(lambda: self._question(), interval=0.5, what="the confirmation question",
                         explain=lambda: json.dumps(dialogs_of(self.desktop)[0], ensure_ascii=False))
        pressed = dialogs_of(self.desktop, press="Tamam")[1]
        assert pressed, "no button Tamam in " + json.dumps(asked, ensure_ascii=False)
        wait_for(lambda: dialogs_of(self.desktop)[0] == [], interval=0.5, what="the question closed")
        return asked["texts"][0]

    def _question(self):
        found = [d for d in dialogs_of(self.desktop)[0] if d["title"] == "Kelvra"]
        return found[0] if found else None

    def scan_qr(self) -> str:
        """What a phone reads from the QR code on screen (zbarimg on a screenshot of the window)."""
        path = self.shot("qr-scanned", showing="qr")
        done = subprocess.run(["zbarimg", "--raw", "-q", "-Sbinary", path], capture_output=True, timeout=120)
        assert done.returncode == 0, f"no QR code found in {path} (zbarimg {done.returncode})"
        return done.stdout.decode().strip()

    # ---- the tray, the notifications, the browser, the stored accounts -------------------------

    def tray_item(self, label: str):
        return next((item for item in self.tray.items() if item[2] == label), None)

    def tray_status(self) -> str:
        return self.tray.items()[0][2]

    def notifications(self) -> list[tuple[str, str]]:
        """(summary, body) of every desktop notification shown so far."""
        from gi.repository import Gio, GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            self.desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            calls = bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.DBus.Mock", "GetMethodCalls", GLib.Variant("(s)", ("Notify",)),
                                  None, Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        finally:
            bus.close_sync(None)
        return [(args[3], args[4]) for _, args in calls]

    def browser_urls(self) -> list[str]:
        return self._lines(self.opened)

    def browser_visits(self) -> list[str]:
        return self._lines(self.visits)

    @staticmethod
    def _lines(path: str) -> list[str]:
        try:
            with open(path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stored(self) -> list[dict]:
        try:
            with open(os.path.join(self.desktop.data_dir, "accounts.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return []

    def stored_ids(self) -> list[str]:
        return sorted(r["computer_id"] for r in self.stored())

    def wait_account(self, email: str) -> str:
        """The computer id of the account stored for `email`."""
        record = self.wait(f"the account {email} stored",
                           lambda: next((r for r in self.stored() if r.get("account_email") == email), None))
        self.wait(f"the account {email} in the window", lambda: email in self.account_emails())
        return record["computer_id"]

    def secret(self, computer_id: str) -> str:
        done = subprocess.run(["secret-tool", "lookup", "service", SECRET_SERVICE, "account", computer_id],
                              env=self.desktop.env, capture_output=True, timeout=60)
        return done.stdout.decode()

    def assert_token_in_keyring(self, computer_id: str) -> None:
        token = self.fake.computer(computer_id)["device_token"]
        assert self.secret(computer_id) == token, "the device token is not in the keyring"
        token_file = os.path.join(self.desktop.data_dir, ".device_token-" + computer_id)
        assert not os.path.exists(token_file), "the device token was also written to a file"

    def reported_printers(self, computer_id: str) -> set[str]:
        report = self.fake.computer(computer_id)["printer_report"] or []
        return {p.get("system_name") for p in report}
