"""Every window command through the real page bridge in the real window, driven by WebKitWebDriver."""

import os
import subprocess

import pytest

from desktop_session import install_fake_browser, process_ended, start_webdriver, wait_for

INVOKE = """
const [command, args, done] = arguments;
window.shell.invoke(command, args).then(
  (value) => done({ ok: true, value }),
  (value) => done({ ok: false, value }));
"""


@pytest.fixture
def driven(desktop):
    """The agent started by WebKitWebDriver with --automation, its window shown, our page loaded."""
    opened = install_fake_browser(desktop)
    desktop.write_config()  # configured (the service is never reached in these tests)
    desktop.start_tray_watcher()
    yield start_webdriver(desktop), opened


def invoke(driver, command, args=None):
    return driver.execute_async_script(INVOKE, command, {} if args is None else args)


def ok(value=None):
    return {"ok": True, "value": value}


def failed(value):
    return {"ok": False, "value": value}


def test_every_command_through_the_page_bridge(driven, desktop):
    driver, opened = driven
    assert driver.current_url == "kelvra://app/index.html"
    state = invoke(driver, "get_state")
    assert state["ok"] and state["value"]["version"] == "0.2.3" and state["value"]["paired"] is False

    cases = [
        # (command, args, answer)
        ("get_stat", {}, failed("command get_stat not found")),
        ("stop_reverse_pairing", {}, ok()),
        ("refresh_printers", {}, ok()),
        ("unpair", {"computerId": "not-paired"}, ok()),
        ("unpair", {}, failed("invalid args `computerId` for command `unpair`: missing required key")),
        ("set_autostart", {"enabled": "true"},
         failed("invalid args `enabled` for command `set_autostart`: expected a boolean")),
        ("open_url", {"url": "http://example.com/"}, failed("invalid url")),
        ("open_url", {"url": "https:/"}, failed("invalid url")),
        ("open_url", {"url": ""}, failed("invalid url")),
        ("open_url", {"url": 5}, failed("invalid args `url` for command `open_url`: expected a string")),
        ("pair_with_code", {"name": None}, failed("invalid args `code` for command `pair_with_code`: missing required key")),
        ("pair_with_code", {"code": "123456", "name": 7},
         failed("invalid args `name` for command `pair_with_code`: expected a string or null")),
        ("sign_in_password", {"email": "a@b.test", "name": None},
         failed("invalid args `password` for command `sign_in_password`: missing required key")),
        ("sign_in_oauth", {"name": "Desk"}, failed("invalid args `provider` for command `sign_in_oauth`: missing required key")),
    ]
    for command, args, answer in cases:
        assert invoke(driver, command, args) == answer, (command, args)
    # Background commands answer from their task (here with the service unreachable; a browser
    # sign-in would wait for the browser, so only its argument rule is checked above).
    for command, args in [("pair_with_code", {"code": "123456"}), ("start_reverse_pairing", {}),
                          ("sign_in_password", {"email": "a@b.test", "password": "pw"})]:
        answer = invoke(driver, command, args)
        assert answer["ok"] is False and isinstance(answer["value"], str) and answer["value"], (command, answer)

    # The browser gets exactly the address; nothing was opened for the refused ones.
    assert invoke(driver, "open_url", {"url": "https://example.com/a?b=1"}) == ok()
    wait_for(lambda: os.path.exists(opened), what="browser started")
    assert open(opened).read().splitlines() == ["https://example.com/a?b=1"]

    # The switch follows the login item, and the page hears the new state.
    entry = os.path.join(desktop.env["XDG_CONFIG_HOME"], "autostart", "com.dorvanek.kelvra.agent.desktop")
    driver.execute_script("window.heard = []; window.shell.listen('state', (e) => window.heard.push(e.payload));")
    assert invoke(driver, "set_autostart", {"enabled": False}) == ok()
    assert not os.path.exists(entry)
    wait_for(lambda: driver.execute_script("return window.heard.length && window.heard.at(-1).autostart === false"),
             what="state event")
    assert invoke(driver, "set_autostart", {"enabled": True}) == ok()
    assert os.path.exists(entry)
    wait_for(lambda: driver.execute_script("return window.heard.at(-1).autostart === true"), what="state event")


def test_set_autostart_failure_reaches_the_page_and_publishes_nothing(driven, desktop):
    driver, _ = driven
    autostart = os.path.join(desktop.env["XDG_CONFIG_HOME"], "autostart")
    assert invoke(driver, "set_autostart", {"enabled": False}) == ok()
    # The autostart folder cannot be made (a file holds its name): switching on fails.
    os.rmdir(autostart)
    open(autostart, "w").close()
    driver.execute_script("window.heard = []; window.shell.listen('state', (e) => window.heard.push(e.payload));")
    answer = invoke(driver, "set_autostart", {"enabled": True})
    assert answer["ok"] is False and answer["value"]
    # Events reach the page in the order they were sent: once the state published by the next
    # command has come, one published by the failed switch would have come before it.
    assert invoke(driver, "stop_reverse_pairing") == ok()
    wait_for(lambda: driver.execute_script("return window.heard.length > 0"), what="state published")
    assert driver.execute_script("return window.heard.length") == 1
    assert driver.execute_script("return window.heard.at(-1).autostart") is False


def test_quit_command_ends_the_agent(driven, desktop):
    driver, _ = driven
    # This desktop's agent: the one its WebDriver started (other agents may run on the machine).
    pid = int(subprocess.run(["pgrep", "-P", str(desktop.driver_proc.pid), "kelvra-agent"], capture_output=True,
                             text=True).stdout.split()[0])
    assert invoke(driver, "quit") == ok()
    wait_for(lambda: process_ended(pid), what="agent exit")


def test_screenshot_of_the_window(driven, desktop):
    driver, _ = driven
    driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
    from desktop_session import build_dir
    path = os.path.join(build_dir(), "desktop-window.png")
    driver.save_screenshot(path)
    assert os.path.getsize(path) > 5000


def test_the_view_stays_on_its_own_page(driven):
    driver, _ = driven
    assert driver.execute_script("return window.open('https://example.com/')") is None
    driver.execute_script("window.stillHere = true; location.href = 'https://example.com/'")
    driver.execute_script("location.href = 'file:///etc/passwd'")
    invoke(driver, "no_such_command")  # a round trip after the refused navigations
    assert driver.execute_script("return location.href + ' ' + window.stillHere") == "kelvra://app/index.html true"
    assert len(driver.window_handles) == 1
    # The page's security policy holds: an inline script does not run.
    assert driver.execute_script("""
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true';
      document.body.appendChild(s);
      return window.inlineRan === true;""") is False


def test_a_state_event_renders_and_a_click_reaches_a_command(driven):
    """The page in the real window: a published state is drawn, and a button's click is answered."""
    driver, _ = driven
    wait_for(lambda: driver.execute_script("return !document.getElementById('view-setup').hidden"),
             what="the pairing view")
    # The page has its text table from the program: no language is set here, so it is in English.
    assert driver.execute_script("return [document.documentElement.lang, document.querySelector('#view-setup h2')"
                                 ".textContent]") == ["en", "Connect this computer"]
    # Spoil the version line, then make the agent publish: only a "state" event can restore it.
    driver.execute_script("document.getElementById('version').textContent = 'spoilt'")
    assert invoke(driver, "stop_reverse_pairing") == ok()
    wait_for(lambda: driver.execute_script("return document.getElementById('version').textContent")
             == "Kelvra Agent 0.2.3", what="the state event drawn")

    # The service of this test is never reached, so pairing fails with the agent's own sentence.
    driver.find_element("id", "code").send_keys("123456")
    driver.find_element("id", "pair").click()
    wait_for(lambda: driver.execute_script("return document.getElementById('error').textContent.trim()"),
             timeout=120, what="the pairing command's answer in the error line")


def test_the_page_follows_the_desktops_light_or_dark_setting(desktop):
    """The desktop's settings portal says dark: the page is dark; the user switches to light: it
    turns light at once."""
    from desktop_session import HERE, PYTHON, read_line
    portal = subprocess.Popen([PYTHON, os.path.join(HERE, "settings_portal.py"), "1"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=desktop.env)
    desktop.procs.append(portal)
    assert read_line(portal) == "ready"
    desktop.write_config()
    desktop.start_tray_watcher()
    driver = start_webdriver(desktop)

    def background():
        return driver.execute_script("return getComputedStyle(document.body).backgroundColor")

    wait_for(lambda: background() == "rgb(17, 19, 24)", what="the dark page")
    portal.stdin.write(b"2\n")
    portal.stdin.flush()
    assert read_line(portal) == "sent"
    wait_for(lambda: background() == "rgb(242, 243, 247)", what="the light page")
