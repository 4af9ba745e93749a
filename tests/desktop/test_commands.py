"""Every window command through the real page bridge in the real window, driven by WebKitWebDriver."""

import os
import socket
import subprocess

import pytest

from conftest import wait_for

INVOKE = """
const [command, args, done] = arguments;
window.shell.invoke(command, args).then(
  (value) => done({ ok: true, value }),
  (value) => done({ ok: false, value }));
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def install_fake_browser(desktop):
    """GIO's default handler for https: a script that records the address it was given."""
    apps = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    record = os.path.join(desktop.tmp, "opened.txt")
    script = os.path.join(desktop.tmp, "browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {record}\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Fake\nExec={script} %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
    with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                "x-scheme-handler/http=fake-browser.desktop\n")
    return record


@pytest.fixture
def driven(desktop):
    """The agent started by WebKitWebDriver with --automation, its window shown, our page loaded."""
    from selenium import webdriver
    from selenium.webdriver.common.options import ArgOptions

    from conftest import agent_binary

    opened = install_fake_browser(desktop)
    desktop.start_tray_watcher()
    port = free_port()
    log = open(os.path.join(desktop.tmp, "driver.log"), "wb")
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=desktop.env, stdout=log,
                                   stderr=subprocess.STDOUT)
    desktop.procs.append(driver_proc)
    wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, what="WebDriver port")
    options = ArgOptions()
    options.set_capability("browserName", "kelvra-agent")
    options.set_capability("webkitgtk:browserOptions", {"binary": agent_binary(), "args": ["--automation"]})
    driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
    driver.set_script_timeout(20)
    wait_for(lambda: driver.execute_script("return typeof window.shell === 'object' && document.readyState"),
             what="page with its bridge")
    try:
        yield driver, opened
    finally:
        try:
            driver.quit()
        except Exception:
            pass


def invoke(driver, command, args=None):
    return driver.execute_async_script(INVOKE, command, {} if args is None else args)


def test_unknown_command_gets_the_shells_failure(driven):
    driver, _ = driven
    assert driver.current_url == "kelvra://app/index.html"
    assert invoke(driver, "get_stat") == {"ok": False, "value": "command get_stat not found"}


def test_the_view_stays_on_its_own_page(driven):
    driver, _ = driven
    assert driver.execute_script("return window.open('https://example.com/')") is None
    driver.execute_script("window.stillHere = true; location.href = 'https://example.com/'")
    driver.execute_script("location.href = 'file:///etc/passwd'")
    invoke(driver, "no_such_command")  # a round trip after the refused navigations
    assert driver.execute_script("return location.href + ' ' + window.stillHere") == "kelvra://app/index.html true"
    assert len(driver.window_handles) == 1
