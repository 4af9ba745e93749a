"""The real window kept open and in use for more than half a minute: WebKit's engine calls back into
the program the whole time, so a fault of the sanitizer build that only shows after the first
seconds is seen here."""

import os
import time

from desktop_session import start_webdriver, wait_for

INVOKE = """
const [command, args, done] = arguments;
window.shell.invoke(command, args).then((value) => done({ ok: true, value }), (value) => done({ ok: false, value }));
"""
SANITIZER_FAULTS = ("AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def test_the_window_in_use_for_half_a_minute(desktop):
    desktop.write_config()
    desktop.start_tray_watcher()
    driver = start_webdriver(desktop)
    opened = time.monotonic()
    rounds = 0
    # Round after round until well past the half minute: a published state redrawn, the tabs
    # switched, text typed; each step waits for what it causes.
    while time.monotonic() - opened < 35 or rounds < 3:
        rounds += 1
        driver.execute_script("document.getElementById('version').textContent = 'spoilt'")
        assert driver.execute_async_script(INVOKE, "stop_reverse_pairing", {}) == {"ok": True, "value": None}
        wait_for(lambda: driver.execute_script("return document.getElementById('version').textContent")
                 == "Kelvra Agent 0.2.3", timeout=60, what="the state event drawn")
        for tab in ["account", "code"]:
            driver.find_element("css selector", f".tab[data-tab={tab}]").click()
            wait_for(lambda: not driver.execute_script(f"return document.getElementById('tab-{tab}').hidden"),
                     timeout=60, what=f"the {tab} panel")
        code = driver.find_element("id", "code")
        code.clear()
        code.send_keys(str(100000 + rounds))
        assert driver.execute_script("return document.getElementById('code').value.replace(' ', '')") == str(100000 + rounds)
        state = driver.execute_async_script(INVOKE, "get_state", {})
        assert state["ok"] and state["value"]["version"] == "0.2.3"
    driver_log = open(os.path.join(desktop.tmp, "driver.log"), errors="replace").read()
    assert not any(fault in driver_log for fault in SANITIZER_FAULTS), driver_log[-4000:]
    assert rounds >= 3


def test_the_window_shown_again_and_again_for_half_a_minute(desktop):
    """The agent as a user starts it (no driver): the window hidden and shown by second starts,
    round after round, past the half minute."""
    desktop.write_config()
    desktop.start_tray_watcher()
    agent = desktop.start_agent()
    wait_for(lambda: desktop.window_state() == "viewable", timeout=60, what="window shown")
    opened = time.monotonic()
    rounds = 0
    while time.monotonic() - opened < 35 or rounds < 3:
        rounds += 1
        desktop.close_window_until_hidden()
        second = desktop.start_agent(log_name=f"second-{rounds}")
        assert second.wait(60) == 0, desktop.log(second)
        wait_for(lambda: desktop.window_state() == "viewable", timeout=60, what="window shown again")
        log = desktop.log(agent)
        assert agent.poll() is None and not any(fault in log for fault in SANITIZER_FAULTS), log[-4000:]
