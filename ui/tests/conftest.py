"""Drives the window's page in WebKitGTK, the engine the agent embeds, through WebKitWebDriver.

The page is opened by file URL from a copy of ui/ whose index.html loads one extra script first: a
stand-in `window.shell` that records every invocation, answers as the test says and emits "state"
events. Xvfb runs on a display of its own; WebKit writes into a private HOME.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

UI = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(UI.parent / "tests" / "support"))
from x_display import open_display  # noqa: E402
SHOTS = Path(os.environ.get("KELVRA_PAGE_SHOTS", "/tmp/page-shots"))

STAND_IN = r"""
(() => {
  'use strict';
  const config = __CONFIG__;
  const calls = [];
  const listeners = new Map();
  const held = new Map();
  const answers = Object.assign({}, config.answers);
  const copy = (value) => value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  window.__stand = {
    calls,
    answers,
    emit(event, payload) {
      for (const fn of listeners.get(event) || []) fn({ event, payload: copy(payload) });
    },
    release(name, ok, value) {
      const waiting = held.get(name) || [];
      held.set(name, []);
      for (const [resolve, reject] of waiting) (ok ? resolve : reject)(copy(value));
      return waiting.length;
    },
  };
  window.shell = Object.freeze({
    invoke(name, args) {
      calls.push([name, copy(args) ?? null]);
      let answer = answers[name];
      if (!answer) {
        answer = name === 'get_state'
          ? (config.state === null ? { hold: true } : { ok: true, value: config.state })
          : { ok: true, value: null };
      }
      if (answer.hold) {
        return new Promise((resolve, reject) => {
          if (!held.has(name)) held.set(name, []);
          held.get(name).push([resolve, reject]);
        });
      }
      return answer.ok ? Promise.resolve(copy(answer.value)) : Promise.reject(copy(answer.value));
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
      // A state sent at once, before the page has its text table.
      if (event === 'state' && config.early !== null) fn({ event, payload: copy(config.early) });
      return () => {};
    },
  });
})();
"""


def pytest_configure(config):
    # selenium 4.8 warns about its own WebKitGTK constructor.
    config.addinivalue_line("filterwarnings", "ignore::DeprecationWarning:selenium")


def _free_display():
    """Starts Xvfb on a display it picks itself; gives (process, display)."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        # -noreset: the server would otherwise reset whenever its last client leaves (between two
        # browser sessions), cutting a client that connects meanwhile.
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


@pytest.fixture(scope="session")
def desktop():
    """A display and a private home for the browser, shared by the whole run."""
    home = Path(tempfile.mkdtemp(prefix="kelvra-page-home-"))
    saved = dict(os.environ)
    proc, display = _free_display()
    runtime = home / "run"
    runtime.mkdir(mode=0o700)
    os.environ.update({
        "DISPLAY": display, "HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_DATA_HOME": str(home / "data"), "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_RUNTIME_DIR": str(runtime), "NO_AT_BRIDGE": "1", "GTK_THEME": "Adwaita",
    })
    os.environ.pop("WAYLAND_DISPLAY", None)
    try:
        yield home
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        os.environ.clear()
        os.environ.update(saved)
        shutil.rmtree(home, ignore_errors=True)


def _driver(dark):
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options

    browsers = glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser")
    assert browsers, "MiniBrowser missing: install libwebkit2gtk-4.1-0 (scripts/install-deps.sh --desktop)"
    assert shutil.which("WebKitWebDriver"), "WebKitWebDriver missing: install webkit2gtk-driver"
    options = Options()
    options.binary_location = browsers[0]
    # With arguments given the driver adds none of its own, so --automation is ours to pass.
    options.add_argument("--automation")
    # The page loads strings.json from its own folder, as it does from the shell's assets.
    options.add_argument("--allow-file-access-from-file-urls=true")
    if dark:
        options.add_argument("--dark-mode")
    driver = webdriver.WebKitGTK(options=options)
    driver.set_page_load_timeout(120)
    driver.set_script_timeout(120)
    return driver


class Page:
    """One browser window showing the page with its stand-in shell."""

    def __init__(self, driver):
        self.driver = driver
        self.root = Path(tempfile.mkdtemp(prefix="kelvra-page-"))
        self.loads = 0

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def load(self, state=None, strings=True, answers=None, size=(440, 680), early=None):
        """Opens a fresh copy of the page. `state` answers get_state (None: no answer yet);
        `early` is a "state" event sent as soon as the page listens."""
        # A new folder for every load: the engine would otherwise reuse the cached stand-in.
        self.loads += 1
        self.folder = self.root / str(self.loads)
        self.folder.mkdir()
        for name in ["app.js", "style.css", "icon.png"] + (["strings.json"] if strings else []):
            shutil.copy(UI / name, self.folder / name)
        config = json.dumps({"state": state, "answers": answers or {}, "early": early})
        (self.folder / "stand-in.js").write_text(STAND_IN.replace("__CONFIG__", config), encoding="utf-8")
        html = (UI / "index.html").read_text(encoding="utf-8")
        tag = '<script src="app.js"></script>'
        assert html.count(tag) == 1
        html = html.replace(tag, '<script src="stand-in.js"></script>\n' + tag)
        (self.folder / "index.html").write_text(html, encoding="utf-8")
        self.resize(*size)
        self.driver.get((self.folder / "index.html").as_uri())
        if self.js("return innerWidth") > size[0]:
            # The browser's window has a minimum width above the agent window's; lay the page out
            # at the agent's width inside it (the page has no viewport units or fixed boxes).
            self.js("document.documentElement.style.width = arguments[0] + 'px'", size[0])
        self.width = size[0]
        self.wait(lambda: any(c[0] == "get_state" for c in self.calls()), "the page never asked for its state")
        self.settle()

    def resize(self, width, height):
        """Sets the size of the page's viewport (the window's inside)."""
        self.driver.set_window_size(width, height)
        inner = self.js("return [innerWidth, innerHeight]")
        if inner and inner != [width, height]:
            self.driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])

    def overflowing(self):
        """The elements that reach out of the page's width (none when the layout fits)."""
        return self.js(
            "const box = document.documentElement.getBoundingClientRect();"
            "return [...document.querySelectorAll('body *')].filter(e => {"
            " const r = e.getBoundingClientRect();"
            " return r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5); })"
            ".map(e => e.outerHTML.slice(0, 80))")

    def focus_window(self):
        """Gives the browser's window the keyboard, as a window manager would; with no window
        manager on the display nothing in the page counts as focused."""
        from Xlib import X, error

        # The browser names its window after the page: a title of its own finds this one.
        title = self.js("const old = document.title; document.title = 'focus-' + Math.random(); "
                        "return [old, document.title]")
        screen = open_display(os.environ["DISPLAY"])
        try:
            def named(w):
                try:
                    return w.get_attributes().map_state == X.IsViewable and title[1] in (w.get_wm_name() or "")
                except error.BadWindow:  # gone between the listing and the reading
                    return False

            def ours():
                return [w for w in screen.screen().root.query_tree().children if named(w)]
            self.wait(ours, "the browser's window was not found")
            screen.set_input_focus(ours()[0], X.RevertToParent, X.CurrentTime)
            screen.sync()
        finally:
            screen.close()
            self.js("document.title = arguments[0]", title[0])
        self.wait(lambda: self.js("return document.hasFocus()"), "the page never got the keyboard")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def settle(self):
        """Lets pending promise callbacks and one frame run."""
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), 0);")

    def wait(self, condition, message, timeout=60):
        """Polls `condition` until it holds; the limit only ends a wait in vain (a loaded machine
        may take long for anything), and the condition is asked once more after it."""
        end = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > end:
                raise AssertionError(message)
            time.sleep(0.05)

    def emit(self, state):
        self.js("window.__stand.emit('state', arguments[0])", state)
        self.settle()

    def calls(self, name=None):
        calls = self.js("return window.__stand ? window.__stand.calls : []")
        return [c for c in calls if name is None or c[0] == name]

    def commands(self):
        """The invocations after the page's own get_state."""
        return [c for c in self.calls() if c[0] != "get_state"]

    def answer(self, name, ok=True, value=None, hold=False):
        self.js("window.__stand.answers[arguments[0]] = arguments[1]", name,
                {"hold": True} if hold else {"ok": ok, "value": value})

    def release(self, name, ok=True, value=None):
        count = self.js("return window.__stand.release(arguments[0], arguments[1], arguments[2])", name, ok, value)
        self.settle()
        return count

    def el(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def click(self, element_id):
        self.el(element_id).click()
        self.settle()

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def shown(self, element_id):
        """Whether the element is laid out (it and every ancestor displayed)."""
        return self.js(
            "const e = document.getElementById(arguments[0]);"
            "return !!e && e.getClientRects().length > 0", element_id)

    def screenshot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        self.settle()
        self.driver.save_screenshot(str(SHOTS / f"{name}.png"))


@pytest.fixture(scope="session")
def _light_driver(desktop):
    driver = _driver(dark=False)
    yield driver
    driver.quit()


@pytest.fixture
def page(_light_driver):
    p = Page(_light_driver)
    yield p
    # A question left open by a failed test would block the next one.
    try:
        _light_driver.switch_to.alert.dismiss()
    except Exception:
        pass
    p.close()


@pytest.fixture(scope="session")
def dark_page(desktop):
    driver = _driver(dark=True)
    p = Page(driver)
    yield p
    p.close()
    driver.quit()
