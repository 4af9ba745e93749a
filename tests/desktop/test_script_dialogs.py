"""The page's questions as the window's own dialogs: the unpair question found through the
accessibility bus as a screen reader meets it (the product's name as its title, the whole
question, the buttons in the user's language), answered with Cancel and then with OK."""

import json
import os

import pytest

from desktop_session import dialogs_of, start_webdriver, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
STRINGS = json.load(open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "ui", "strings.json")))
QUESTION = next(key for key in STRINGS if key.startswith("{account} hesabının bu bilgisayarla bağlantısı"))
EMAIL = "ceren@kelvra.test"
RETRYING = "Bağlantı yok — tekrar deneniyor"


def driver_log(desktop) -> str:
    with open(os.path.join(desktop.tmp, "driver.log"), errors="replace") as f:
        return f.read()[-4000:]


def accounts_shown(driver) -> list:
    return driver.execute_script(
        "return [...document.querySelectorAll('#accounts > li .name')].map((e) => e.textContent.trim())")


def accounts_held(driver) -> list:
    state = driver.execute_async_script("const done = arguments[0]; window.shell.invoke('get_state', {}).then(done, done);")
    return [account["email"] for account in state["accounts"]]


def account_lines(driver) -> list:
    return driver.execute_script(
        "return [...document.querySelectorAll('#accounts > li .meta')].map((e) => e.textContent.trim())")


def click_remove(driver) -> None:
    driver.find_element("css selector", "#accounts > li button").click()


@pytest.mark.parametrize("language, ok, cancel",
                         [("de", "OK", "Abbrechen"), ("tr", "Tamam", "Vazgeç"), ("ar", "حسنًا", "إلغاء")])
def test_the_unpair_question_is_a_dialog_of_the_window_in_the_users_language(desktop, language, ok, cancel):
    desktop.env["LANGUAGE"] = language
    desktop.write_config()
    desktop.start_tray_watcher()
    desktop.add_stored_account("c-1", "device-token", email=EMAIL)
    driver = start_webdriver(desktop)
    # The list is built anew only when what a row shows changes; this row's last change comes with
    # the first failed attempt to reach the service (none listens on its address). Once that is
    # shown, the button found is the one clicked.
    retrying = "Desk · " + STRINGS[RETRYING].get(language, RETRYING)
    wait_for(lambda: accounts_shown(driver) == [EMAIL] and account_lines(driver) == [retrying], timeout=60,
             what="the account listed as retrying",
             explain=lambda: repr((accounts_shown(driver), account_lines(driver))))
    text = STRINGS[QUESTION].get(language, QUESTION).replace("{account}", "\u2068" + EMAIL + "\u2069")
    asked = {"title": "Kelvra", "texts": [text], "buttons": [cancel, ok]}

    # The page's own confirm(), with each answer it got written down.
    driver.execute_script("""
        const ask = window.confirm;
        window.answers = [];
        window.confirm = (question) => { const answer = ask.call(window, question); window.answers.push(answer); return answer; };
    """)

    # Cancel: the question goes away and the account stays.
    click_remove(driver)
    wait_for(lambda: dialogs_of(desktop)[0] == [asked], timeout=60, interval=0.5, what="the question as a dialog",
             explain=lambda: json.dumps(dialogs_of(desktop)[0], ensure_ascii=False))
    if os.environ.get("KELVRA_SCREENSHOTS"):
        desktop.screenshot(os.path.join(os.environ["KELVRA_SCREENSHOTS"], f"unpair-question-{language}.png"))
    assert dialogs_of(desktop, press=cancel)[1]
    wait_for(lambda: dialogs_of(desktop)[0] == [], timeout=60, interval=0.5, what="the dialog closed")
    # The page goes on (its script was waiting for the answer), told "no".
    assert driver.execute_script("return window.answers") == [False]
    assert accounts_shown(driver) == [EMAIL] and accounts_held(driver) == [EMAIL]

    # OK: the account is removed.
    click_remove(driver)
    wait_for(lambda: dialogs_of(desktop)[0] == [asked], timeout=60, interval=0.5, what="the question asked again")
    assert dialogs_of(desktop, press=ok)[1]
    wait_for(lambda: dialogs_of(desktop)[0] == [], timeout=60, interval=0.5, what="the dialog closed again")
    assert driver.execute_script("return window.answers") == [False, True]
    # With no account left the page turns to pairing; the agent holds none and has stored none.
    wait_for(lambda: accounts_held(driver) == [], timeout=60, what="the account removed",
             explain=lambda: repr(accounts_held(driver)) + "\n" + driver_log(desktop))
    stored = os.path.join(desktop.data_dir, "accounts.json")
    assert not os.path.exists(stored) or json.load(open(stored)) == []
