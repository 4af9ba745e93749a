"""What the user is told on screen when something stored is broken, read back from the real window
(through WebKitWebDriver) and the tray (over its D-Bus menu), with a tray host and without one: an
account that cannot connect, a damaged account list, a set-up error at a start from the menu."""

import glob
import json
import os
import subprocess

import pytest

from desktop_session import TrayMenu, build_dir, dialogs_of, start_webdriver, wait_for
from test_no_tray_host import status_icon_title

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STRINGS = json.load(open(os.path.join(ROOT, "ui", "strings.json")))
DAMAGED_KEY = "Bu hesabın kayıtlı anahtarı bozuk. Hesabı kaldırıp yeniden eşleştirin."
ATTENTION = "Bir hesapta sorun var"
LIST_UNREADABLE = next(key for key in STRINGS if key.startswith("Kayıtlı hesaplar okunamadı."))


def en(key: str) -> str:
    return STRINGS[key]["en"]


def screenshot(driver, name: str) -> None:
    driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
    driver.save_screenshot(os.path.join(build_dir(), name))


def accounts_shown(driver) -> list:
    """Each listed account: its name, its lines and its buttons, as the page shows them."""
    return driver.execute_script("""
        return [...document.querySelectorAll('#accounts > li')].map((item) => ({
          name: item.querySelector('.name').textContent.trim(),
          lines: [...item.querySelectorAll('.meta')].map((e) => e.textContent.trim()),
          buttons: [...item.querySelectorAll('button')].map((e) => e.textContent.trim()),
        }));""")


def tray_picture(desktop) -> bytes:
    """The picture the tray host is told to show: the item's icon by name from its theme folder."""
    menu = TrayMenu(desktop)
    _, path = desktop.tray_item_address()

    def prop(name):
        return menu.call(path, "org.freedesktop.DBus.Properties", "Get",
                         ("(ss)", ("org.kde.StatusNotifierItem", name)))[0]

    with open(os.path.join(prop("IconThemePath"), prop("IconName") + ".png"), "rb") as f:
        return f.read()


def asset(name: str) -> bytes:
    with open(os.path.join(ROOT, "agent", "assets", name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("tray_host", [True, False], ids=["tray host", "no tray host"])
def test_accounts_that_cannot_connect_stay_listed_with_what_to_do(desktop, tray_host):
    desktop.write_config()  # the service is never reached: no engine of these accounts may start
    desktop.add_stored_account("c-break", "sec\nret", email="break@kelvra.test")  # a line break inside
    desktop.add_stored_account("c-blank", " \n", email="blank@kelvra.test")
    desktop.add_stored_account("c-gone", "", email="gone@kelvra.test")  # no token file at all
    if tray_host:
        desktop.start_tray_watcher()
    driver = start_webdriver(desktop)

    told = en(DAMAGED_KEY)
    want = [{"name": email, "lines": ["Desk · " + told], "buttons": [en("Hesabı kaldır")]}
            for email in ("break@kelvra.test", "blank@kelvra.test", "gone@kelvra.test")]
    wait_for(lambda: accounts_shown(driver) == want, timeout=60, what="the three accounts with what to do",
             explain=lambda: json.dumps(accounts_shown(driver), ensure_ascii=False))
    assert driver.execute_script("return document.getElementById('subtitle').textContent") == en(ATTENTION)
    assert en("Bağlantı yok — tekrar deneniyor") not in driver.execute_script("return document.body.innerText")
    if tray_host:
        wait_for(lambda: TrayMenu(desktop).items()[0][2] == en(ATTENTION), timeout=60, what="the tray's status",
                 explain=lambda: repr(TrayMenu(desktop).items()))
        assert tray_picture(desktop) == asset("tray-alert.png")
    else:
        # The status icon that stands in for the tray: its title is the tooltip.
        pid = int(subprocess.run(["pgrep", "-P", str(desktop.driver_proc.pid), "kelvra-agent"], capture_output=True,
                                 text=True).stdout.split()[0])
        wait_for(lambda: status_icon_title(desktop, pid) == "Kelvra – " + en(ATTENTION), timeout=60,
                 what="the status icon's title", explain=lambda: repr(status_icon_title(desktop, pid)))
    screenshot(driver, "desktop-accounts-that-cannot-connect.png")

    # Removing one leaves the others as they were; the stored list follows.
    driver.execute_script("window.confirm = () => true;")
    driver.find_element("css selector", "#accounts > li button").click()
    wait_for(lambda: [a["name"] for a in accounts_shown(driver)] == ["blank@kelvra.test", "gone@kelvra.test"],
             timeout=60, what="the account removed", explain=lambda: repr(accounts_shown(driver)))
    stored = json.load(open(os.path.join(desktop.data_dir, "accounts.json")))
    assert [a["computer_id"] for a in stored] == ["c-blank", "c-gone"]
    if tray_host:
        assert TrayMenu(desktop).items()[0][2] == en(ATTENTION)


@pytest.mark.parametrize("tray_host", [True, False], ids=["tray host", "no tray host"])
def test_a_damaged_account_list_is_kept_aside_and_the_window_says_so(desktop, tray_host):
    desktop.write_config()
    desktop.add_stored_account("c-1", "token-1", email="one@kelvra.test")
    path = os.path.join(desktop.data_dir, "accounts.json")
    damaged = b"\xef\xbb\xbf" + open(path, "rb").read()  # one byte-order mark in front
    with open(path, "wb") as f:
        f.write(damaged)
    if tray_host:
        desktop.start_tray_watcher()
    driver = start_webdriver(desktop)

    notice = "return document.getElementById('notice').hidden ? null : document.getElementById('notice').textContent"
    wait_for(lambda: driver.execute_script(notice) == en(LIST_UNREADABLE), timeout=60, what="the notice",
             explain=lambda: repr(driver.execute_script(notice)))
    kept = glob.glob(os.path.join(desktop.data_dir, "accounts.damaged-*.json"))
    assert len(kept) == 1 and open(kept[0], "rb").read() == damaged
    assert not os.path.exists(path)
    assert driver.execute_script("return document.getElementById('view-setup').hidden") is False
    screenshot(driver, "desktop-damaged-account-list.png")
    agent_log = open(os.path.join(desktop.tmp, "driver.log"), errors="replace").read()
    assert "accounts.json could not be read" in agent_log and kept[0] in agent_log, agent_log[-4000:]


def test_a_set_up_error_at_a_start_from_the_menu_is_shown_in_a_dialog(desktop):
    os.makedirs(desktop.data_dir, exist_ok=True)
    with open(os.path.join(desktop.data_dir, "config.json"), "w") as f:
        f.write('{"supabase_url": "https://x.test"}')
    agent = desktop.start_agent()  # standard error goes to a file, as from a menu to the journal
    title = en("Kelvra başlatılamadı")
    shown = ["xwininfo", "-name", title]
    wait_for(lambda: subprocess.run(shown, env=desktop.env, capture_output=True).returncode == 0, timeout=60,
             what="the error dialog on the screen", explain=lambda: desktop.log(agent))
    # The accessibility bus can be slow to list a new program on a loaded machine.
    wait_for(lambda: dialogs_of(desktop)[0], timeout=120, interval=1, what="the error dialog on the accessibility bus",
             explain=lambda: desktop.log(agent))
    [dialog] = dialogs_of(desktop)[0]
    assert dialog["title"] == title
    assert dialog["buttons"] == [en("Tamam")]
    assert any("invalid config.json" in text for text in dialog["texts"]), dialog
    # Which file, and what is wrong with it.
    config = os.path.join(desktop.data_dir, "config.json")
    assert any(f"{config}: missing field `anon_key`" in text for text in dialog["texts"]), dialog
    if os.environ.get("KELVRA_SCREENSHOTS"):
        desktop.screenshot(os.path.join(os.environ["KELVRA_SCREENSHOTS"], "set-up-error.png"))
    desktop.screenshot(os.path.join(build_dir(), "desktop-set-up-error.png"))
    assert agent.poll() is None  # it waits for the user
    assert dialogs_of(desktop, press=en("Tamam"))[1]
    assert agent.wait(120) == 1
    assert f"invalid config.json: {config}: missing field `anon_key`" in desktop.log(agent)
    assert desktop.window_state() == "none"


@pytest.mark.parametrize("config, reason", [
    ({"supabase_url": "http://127.0.0.1:9", "anon_key": "key"},
     'supabase_url "http://127.0.0.1:9" is not an https:// address (in {path})'),
    ({"supabase_url": "https://127.0.0.1:9", "anon_key": ""}, "anon_key is empty (in {path})"),
    # The test build carries no service settings of its own.
    (None, "supabase_url is empty (no readable {path}; the settings this agent was built with)"),
], ids=["http address", "no key", "no config.json"])
def test_incomplete_settings_show_setup_isnt_complete_and_the_log_names_the_setting(desktop, config, reason):
    if config is not None:
        desktop.write_config(**config)
    driver = start_webdriver(desktop)
    shown = "return !document.getElementById('view-unconfigured').hidden"
    wait_for(lambda: driver.execute_script(shown), timeout=60, what="the unconfigured view")
    if config and config["supabase_url"].startswith("http:"):
        screenshot(driver, "desktop-setup-not-complete.png")
    path = os.path.join(desktop.data_dir, "config.json")
    agent_log = open(os.path.join(desktop.tmp, "driver.log"), errors="replace").read()
    lines = [line for line in agent_log.splitlines() if "Setup isn't complete" in line]
    assert len(lines) == 1 and lines[0].endswith(reason.format(path=path)) and " WARN " in lines[0], agent_log[-4000:]
