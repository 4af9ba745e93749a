"""The page with the keyboard and with outside texts built to break the layout: Enter in a field
submits as its button does; a very long word never widens the page; a direction override in a name
never turns the text beside it."""
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from test_page import account, job, printer, tab, ui_state

RLO = "\u202e"
FSI, PDI = "\u2068", "\u2069"


@pytest.mark.parametrize("panel, typing, expected", [
    ("code", [("code", "482913")], ["pair_with_code", {"code": "482 913", "name": None}]),
    ("account", [("email", "ali@example.com")],
     ["sign_in_password", {"email": "ali@example.com", "password": "", "name": None}]),
    ("account", [("email", "ali@example.com"), ("password", "p@ss")],
     ["sign_in_password", {"email": "ali@example.com", "password": "p@ss", "name": None}]),
])
def test_enter_in_a_field_does_what_its_button_does(page, panel, typing, expected):
    page.load(state=ui_state())
    tab(page, panel)
    for field, text in typing:
        page.el(field).send_keys(text)
    page.el(typing[-1][0]).send_keys(Keys.ENTER)
    page.settle()
    assert page.commands() == [expected]


def test_enter_while_the_command_runs_sends_nothing_more(page):
    page.load(state=ui_state())
    page.answer("pair_with_code", hold=True)
    page.el("code").send_keys("123456" + Keys.ENTER)
    page.settle()
    page.el("code").send_keys(Keys.ENTER)
    page.settle()
    assert [c[0] for c in page.commands()] == ["pair_with_code"]
    page.release("pair_with_code")


def test_enter_in_the_name_field_sends_nothing(page):
    page.load(state=ui_state())
    page.el("name").send_keys("Ofis" + Keys.ENTER)
    page.settle()
    assert page.commands() == []


LONG = "a" * 19_988 + "@example.com"


@pytest.mark.parametrize("lang", ["en", "ar"])
def test_a_very_long_outside_text_does_not_widen_the_page(page, lang):
    state = ui_state(lang=lang, accounts=[account(1, email=LONG, members=[LONG]) | {"computer_name": LONG},
                                          account(2, email=None, last_error=LONG) | {"computer_name": LONG}],
                     connected=True, notice=LONG, printers=[printer(LONG, LONG, "idle", [LONG])],
                     active_jobs=[job(LONG, LONG, LONG)])
    page.load(state=state)
    page.answer("refresh_printers", ok=False, value=LONG)
    # (a click by script: the long list puts the button far below the window)
    page.js("document.getElementById('refresh-printers').click()")
    page.settle()
    assert page.text("error") == LONG
    width, shown = page.js("const e = document.scrollingElement; return [e.scrollWidth, e.clientWidth]")
    assert width == shown
    assert page.overflowing() == []


def reads_in_order(page, element, text):
    """Whether `text`, shown inside `element`, runs left to right on the screen (our own text in a
    left-to-right page)."""
    return page.js("""
      const [element, text] = arguments;
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        const node = walker.currentNode, at = node.nodeValue.indexOf(text);
        if (at < 0) continue;
        const place = (i) => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1);
                               return r.getBoundingClientRect().left; };
        return place(at) < place(at + text.length - 1);
      }
      throw new Error('text not shown: ' + text);""", element, text)


def test_a_direction_override_in_an_outside_text_turns_nothing_beside_it(page):
    evil = RLO + "x@example.com"
    page.load(state=ui_state(lang="en", connected=True,
                             accounts=[account(1, email=evil, members=[evil, "veli@example.com"])
                                       | {"computer_name": RLO + "Desk"}],
                             printers=[printer("P", RLO + "Model", "idle")],
                             active_jobs=[job("T", RLO + "Printer", "printing")]))
    status, members = page.driver.find_elements(By.CSS_SELECTOR, "#accounts > li > .meta")
    assert reads_in_order(page, status, "Connected to Kelvra")
    assert reads_in_order(page, members, "veli@example.com")
    assert reads_in_order(page, page.driver.find_element(By.CSS_SELECTOR, "#printers .meta"), "Ready")
    assert reads_in_order(page, page.driver.find_element(By.CSS_SELECTOR, "#jobs .meta"), "Printing")
    # The texts themselves are as the agent sent them.
    assert status.text.replace(RLO, "") == "Desk · Connected to Kelvra"


def test_the_unpair_question_isolates_the_account_name(page):
    evil = RLO + "x@example.com"
    page.load(state=ui_state(accounts=[account(1, email=evil)], connected=True))
    page.driver.find_element(By.CSS_SELECTOR, "#accounts button").click()
    alert = page.driver.switch_to.alert
    assert alert.text.startswith(FSI + evil + PDI + " hesabının bu bilgisayarla")
    alert.dismiss()
