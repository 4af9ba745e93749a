"""The window's page in WebKitGTK: what each state shows, what each control sends, translation,
and outside text that must stay text."""
import copy
import json
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

TABLE = json.loads((Path(__file__).resolve().parent.parent / "strings.json").read_text(encoding="utf-8"))

QR_SVG = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" id="qr-drawing">'
          '<rect width="21" height="21" fill="#fff"/><path d="M1 1h7v7H1zM13 1h7v7h-7zM1 13h7v7H1z" fill="#000"/></svg>')


def account(n=1, connected=True, email="ayse@example.com", last_error=None, members=(), needs_action=False):
    return {"computer_id": f"c-{n}", "computer_name": f"Ofis-PC-{n}", "email": email,
            "connected": connected, "last_error": last_error, "members": list(members),
            "needs_action": needs_action}


def printer(name="HP_LaserJet", model="HP LaserJet Pro M404", state="idle", alerts=(), has_error=False):
    return {"name": name, "model": model, "state": state, "alerts": list(alerts), "has_error": has_error}


def job(title="Fatura.pdf", printer_name="HP_LaserJet", phase="printing", n=1):
    return {"id": f"j-{n}", "title": title, "printer": printer_name, "phase": phase}


def ui_state(**over):
    s = {"configured": True, "paired": False, "accounts": [], "lang": "tr", "connected": False,
         "printers": [], "active_jobs": [], "last_error": None, "notice": None, "reverse": None,
         "autostart": False, "update": None, "version": "0.2.3"}
    s.update(over)
    s["paired"] = over.get("paired", len(s["accounts"]) > 0)
    return s


PAIRED = ui_state(accounts=[account()], connected=True, printers=[printer()])
DAMAGED = "Bu hesabın kayıtlı anahtarı bozuk. Hesabı kaldırıp yeniden eşleştirin."
UPDATE = {"platform": "linux", "version": "0.3.0", "download_url": "https://dl.example.com/kelvra-0.3.0.deb",
          "notes": None, "min_supported": False}
REVERSE = {"code": "12345678", "qr_svg": QR_SVG, "expires_at": "2026-12-16T18:00:00Z"}

VIEWS = ["view-unconfigured", "view-setup", "view-paired"]


def shown_views(page):
    return [v for v in VIEWS if page.shown(v)]


# --- views ------------------------------------------------------------------------------------------

def test_nothing_shows_before_the_first_state(page):
    page.load(state=None)
    assert shown_views(page) == []
    assert not page.shown("notice") and not page.shown("dot")
    page.emit(ui_state())
    assert shown_views(page) == ["view-setup"]


def test_an_event_newer_than_the_asked_state_wins(page):
    page.load(state=None)
    page.emit(PAIRED)
    page.release("get_state", ok=True, value=ui_state())
    assert shown_views(page) == ["view-paired"]


@pytest.mark.parametrize("state, views, visible, hidden", [
    (ui_state(configured=False, accounts=[account()], connected=True, notice=None),
     ["view-unconfigured"], [], ["lead-first", "update", "qr-wait"]),
    (ui_state(), ["view-setup"], ["lead-first"], ["lead-add", "cancel-add", "dot", "jobs-wrap"]),
    (PAIRED, ["view-paired"], ["dot", "accounts", "printers"], ["update", "jobs-wrap", "view-setup"]),
    (dict(PAIRED, update=UPDATE, active_jobs=[job()]), ["view-paired"], ["update", "update-open", "jobs-wrap"], []),
    (dict(PAIRED, notice="Bir not"), ["view-paired"], ["notice"], []),
], ids=["unconfigured", "first-pairing", "paired", "paired-update-jobs", "notice"])
def test_views_for_states(page, state, views, visible, hidden):
    page.load(state=state)
    assert shown_views(page) == views
    for element_id in visible:
        assert page.shown(element_id), element_id
    for element_id in hidden:
        assert not page.shown(element_id), element_id
    assert page.text("version") == "Kelvra Agent 0.2.3"


def test_subtitle_and_connection_dot(page):
    page.load(state=ui_state())
    assert page.text("subtitle") == "Telefonundan bu bilgisayara yazdır"
    cases = [
        (dict(PAIRED, connected=False), "Bağlanıyor…", "rgb(220, 38, 38)"),
        (PAIRED, "Bağlı · telefondan gelen işleri bekliyor", "rgb(22, 163, 74)"),
        (ui_state(accounts=[account(1), account(2, connected=False)], connected=True), "Bağlı · 2 hesap",
         "rgb(22, 163, 74)"),
        # An account that cannot connect asks for the user, alone or next to a connected one.
        (ui_state(accounts=[account(1, connected=False, last_error=DAMAGED, needs_action=True)]),
         "Bir hesapta sorun var", "rgb(220, 38, 38)"),
        (ui_state(accounts=[account(1), account(2, connected=False, last_error=DAMAGED, needs_action=True)],
                  connected=True), "Bir hesapta sorun var", "rgb(22, 163, 74)"),
    ]
    for state, subtitle, colour in cases:
        page.emit(state)
        assert page.text("subtitle") == subtitle
        assert page.js("return getComputedStyle(document.getElementById('dot')).backgroundColor") == colour
        box = page.el("dot").rect
        assert (box["width"], box["height"]) == (10, 10)


def test_accounts_list(page):
    accounts = [
        account(1, connected=True, members=["Ali", "Veli Yılmaz"]),
        account(2, connected=False, email=None, last_error="network"),
        account(3, connected=False, email="zeynep@example.com"),
        # Nothing retries for these: the agent's sentence says what to do.
        account(4, connected=False, last_error=DAMAGED, needs_action=True),
        account(5, connected=False, email=None, last_error=DAMAGED, needs_action=True),
    ]
    page.load(state=ui_state(accounts=accounts, connected=True))
    items = page.js("return [...document.querySelectorAll('#accounts > li')]"
                    ".map(li => [...li.children].map(c => c.textContent))")
    assert items == [
        ["ayse@example.com", "Ofis-PC-1 · Kelvra'ya bağlı", "Paylaşılan kişiler: Ali, Veli Yılmaz", "Hesabı kaldır"],
        ["Ofis-PC-2", "Bağlantı yok — tekrar deneniyor", "Hesabı kaldır"],
        ["zeynep@example.com", "Ofis-PC-3 · Bağlanıyor…", "Hesabı kaldır"],
        ["ayse@example.com", "Ofis-PC-4 · " + DAMAGED, "Hesabı kaldır"],
        ["Ofis-PC-5", DAMAGED, "Hesabı kaldır"],
    ]
    dots = page.js("return [...document.querySelectorAll('#accounts .dot')]"
                   ".map(d => getComputedStyle(d).backgroundColor)")
    assert dots == ["rgb(22, 163, 74)", "rgb(220, 38, 38)", "rgb(220, 38, 38)", "rgb(220, 38, 38)",
                    "rgb(220, 38, 38)"]


def test_a_state_with_the_same_accounts_keeps_the_list(page):
    # The agent sends a state at every printer check and connection attempt; a list built anew
    # each time would swap a button for a copy between the press and the release of a click.
    page.load(state=PAIRED)
    page.js("window.kept = document.querySelector('#accounts button')")

    def kept():
        return page.js("return window.kept === document.querySelector('#accounts button') && window.kept.isConnected")
    page.emit(dict(PAIRED, connected=False, printers=[printer(), printer("Canon_iP")]))
    assert kept()
    page.emit(dict(PAIRED, accounts=[account(connected=False)], connected=False))
    assert not kept()
    assert page.js("return document.querySelector('#accounts .meta').textContent") == "Ofis-PC-1 · Bağlanıyor…"
    # A retrying account's error is not shown, and its text changes at every attempt.
    page.emit(dict(PAIRED, accounts=[account(connected=False, last_error="refused after 5 ms")], connected=False))
    page.js("window.kept = document.querySelector('#accounts button')")
    page.emit(dict(PAIRED, accounts=[account(connected=False, last_error="refused after 0 ms")], connected=False))
    assert kept()
    assert page.js("return document.querySelector('#accounts .meta').textContent") == (
        "Ofis-PC-1 · Bağlantı yok — tekrar deneniyor")


def test_printers_list(page):
    page.load(state=dict(PAIRED, printers=[]))
    assert page.text("printers") == "Bu bilgisayarda yazıcı bulunamadı. Yazıcıyı sisteme ekleyince burada görünür."
    page.emit(dict(PAIRED, printers=[
        printer("Brother", "HL-L2350DW", "printing", ["toner_low", "paper_jam", "fuser_melted"], True),
        printer("Etiket", None, "sleeping"),
        printer("Canon", "", "offline"),
    ]))
    rows = page.js(
        "return [...document.querySelectorAll('#printers > li')].map(li => [...li.children].map(c =>"
        " [c.textContent, getComputedStyle(c).color]))")
    assert [[text for text, _ in row] for row in rows] == [
        ["Brother", "HL-L2350DW · Yazdırıyor", "● Toner azaldı", "● Kağıt sıkıştı", "● fuser_melted"],
        ["Etiket"],
        ["Canon", "Çevrimdışı"],
    ]
    assert [colour for _, colour in rows[0][2:]] == ["rgb(217, 119, 6)", "rgb(220, 38, 38)", "rgb(220, 38, 38)"]


def test_jobs_list(page):
    page.load(state=dict(PAIRED, active_jobs=[
        job("Fatura.pdf", "HP_LaserJet", "printing", 1), job(None, "Brother", "transferring", 2),
        job("", "", "queued", 3)]))
    assert page.shown("jobs-wrap")
    items = page.js("return [...document.querySelectorAll('#jobs > li')].map(li => [...li.children].map(c => c.textContent))")
    assert items == [["Fatura.pdf", "HP_LaserJet · Yazdırılıyor"], ["Belge", "Brother · Bilgisayara aktarılıyor"],
                     ["Belge", " · queued"]]
    page.emit(PAIRED)
    assert not page.shown("jobs-wrap")


def test_qr_pairing_shown_in_two_groups(page):
    page.load(state=ui_state(reverse=REVERSE))
    tab(page, "qr")
    assert page.text("qr-code") == "1234 5678"
    assert page.js("return document.querySelectorAll('#qr svg#qr-drawing').length") == 1
    box = page.js("return document.querySelector('#qr svg').getBoundingClientRect().toJSON()")
    assert (box["width"], box["height"]) == (200, 200)
    assert page.js("return getComputedStyle(document.getElementById('qr')).backgroundColor") == "rgb(255, 255, 255)"
    assert page.shown("qr-wait")
    page.emit(ui_state(reverse=None))
    assert page.text("qr-code") == "" and page.js("return document.getElementById('qr').children.length") == 0
    assert not page.shown("qr-wait")


# --- controls ------------------------------------------------------------------------------------

def tab(page, name):
    page.driver.find_element(By.CSS_SELECTOR, f".tab[data-tab={name}]").click()
    page.settle()


@pytest.mark.parametrize("steps, expected", [
    ([("tab", "code"), ("type", "name", "  Muhasebe PC  "), ("type", "code", "48a2913"), ("click", "pair")],
     ["pair_with_code", {"code": "482 913", "name": "Muhasebe PC"}]),
    ([("type", "name", "   "), ("type", "code", "123"), ("click", "pair")],
     ["pair_with_code", {"code": "123", "name": None}]),
    ([("tab", "account"), ("click", "apple")], ["sign_in_oauth", {"provider": "apple", "name": None}]),
    ([("type", "name", "Ev"), ("tab", "account"), ("click", "google")],
     ["sign_in_oauth", {"provider": "google", "name": "Ev"}]),
    ([("tab", "account"), ("type", "email", " ali@example.com"), ("type", "password", "p@ss word "),
      ("click", "login")],
     ["sign_in_password", {"email": " ali@example.com", "password": "p@ss word ", "name": None}]),
])
def test_setup_controls_send_their_commands(page, steps, expected):
    page.load(state=ui_state())
    for step in steps:
        if step[0] == "tab":
            tab(page, step[1])
        elif step[0] == "type":
            page.el(step[1]).send_keys(step[2])
        else:
            page.click(step[1])
    assert page.commands()[-1] == expected


@pytest.mark.parametrize("typed, shown", [
    ("12", "12"), ("123", "123"), ("1234", "123 4"), ("48a2913", "482 913"), ("1234567", "123 456"),
    ("x-9 8", "98"),
])
def test_code_field_keeps_six_digits_in_two_groups(page, typed, shown):
    page.load(state=ui_state())
    page.el("code").send_keys(typed)
    assert page.el("code").get_property("value") == shown


def test_paired_controls_send_their_commands(page):
    page.load(state=dict(PAIRED, update=UPDATE))
    page.click("refresh-printers")
    page.click("update-open")
    page.click("autostart")
    assert page.commands() == [["refresh_printers", {}], ["open_url", {"url": UPDATE["download_url"]}],
                               ["set_autostart", {"enabled": True}]]
    page.emit(dict(PAIRED, autostart=True))
    assert page.el("autostart").is_selected()
    page.click("autostart")
    assert page.commands()[-1] == ["set_autostart", {"enabled": False}]


def test_name_chips(page):
    page.load(state=ui_state())
    chips = page.driver.find_elements(By.CSS_SELECTOR, "#chips .chip")
    assert [c.text for c in chips] == ["Ofis", "Muhasebe", "Ev", "Depo"]
    chips[2].click()
    assert page.el("name").get_property("value") == "Ev"
    assert [c.get_attribute("aria-pressed") for c in chips] == ["false", "false", "true", "false"]
    page.click("pair")
    assert page.commands()[-1][1]["name"] == "Ev"


def test_qr_tab_starts_once_and_other_tabs_stop_it(page):
    page.load(state=ui_state())
    page.answer("start_reverse_pairing", hold=True)
    tab(page, "qr")
    tab(page, "qr")  # still waiting for the first answer
    assert page.commands() == [["start_reverse_pairing", {}]]
    page.release("start_reverse_pairing")
    page.emit(ui_state(reverse=REVERSE))
    tab(page, "qr")  # one is open: nothing new
    assert page.commands() == [["start_reverse_pairing", {}]]
    tab(page, "account")
    assert page.commands()[-1] == ["stop_reverse_pairing", {}]
    page.emit(ui_state(reverse=None))
    tab(page, "code")  # none open: nothing to stop
    assert len(page.commands()) == 2
    tab(page, "qr")
    assert page.commands()[-1] == ["start_reverse_pairing", {}] and len(page.commands()) == 3
    # the button always asks for a new code
    page.emit(ui_state(reverse=REVERSE))
    page.answer("start_reverse_pairing", ok=True)
    page.click("qr-start")
    assert page.commands()[-1] == ["start_reverse_pairing", {}] and len(page.commands()) == 4


def test_tabs_show_one_panel(page):
    page.load(state=ui_state())
    for name in ["qr", "account", "code"]:
        tab(page, name)
        assert [p for p in ["code", "qr", "account"] if page.shown("tab-" + p)] == [name]
        selected = page.js("return [...document.querySelectorAll('.tab')].filter(t => t.classList.contains('active'))"
                           ".map(t => t.dataset.tab)")
        assert selected == [name]


def test_adding_another_account(page):
    page.load(state=PAIRED)
    page.answer("start_reverse_pairing", ok=True)
    page.click("add-account")
    assert shown_views(page) == ["view-setup"]
    assert page.shown("lead-add") and page.shown("cancel-add") and not page.shown("lead-first")
    assert page.shown("tab-code")
    # cancelling while a QR pairing is open stops it
    tab(page, "qr")
    page.emit(dict(PAIRED, reverse=REVERSE))
    assert shown_views(page) == ["view-setup"]
    page.click("cancel-add")
    assert shown_views(page) == ["view-paired"]
    assert page.commands()[-1] == ["stop_reverse_pairing", {}]
    # a new account appearing ends adding mode by itself
    page.click("add-account")
    page.emit(PAIRED)
    assert shown_views(page) == ["view-setup"]
    page.emit(dict(PAIRED, accounts=[account(1), account(2)]))
    assert shown_views(page) == ["view-paired"]


@pytest.mark.parametrize("accept", [False, True])
def test_unpair_asks_first(page, accept):
    page.load(state=ui_state(accounts=[account(1), account(2, email=None)], connected=True))
    buttons = page.driver.find_elements(By.CSS_SELECTOR, "#accounts button")
    buttons[1].click()
    alert = page.driver.switch_to.alert
    assert alert.text.startswith("\u2068Ofis-PC-2\u2069 hesabının bu bilgisayarla bağlantısı kaldırılsın mı?\n\nBu hesabın")
    alert.accept() if accept else alert.dismiss()
    page.settle()
    assert page.commands() == ([["unpair", {"computerId": "c-2"}]] if accept else [])


def test_failures_go_to_the_error_line(page):
    page.load(state=ui_state())
    page.answer("pair_with_code", hold=True)
    page.el("code").send_keys("111222")
    page.click("pair")
    assert not page.el("pair").is_enabled()
    assert page.js("return getComputedStyle(document.getElementById('pair')).opacity") == "0.55"
    page.release("pair_with_code", ok=False, value="Kod yanlış. 2 deneme hakkınız kaldı.")
    assert page.el("pair").is_enabled()
    assert page.text("error") == "Kod yanlış. 2 deneme hakkınız kaldı." and page.shown("error")
    assert page.js("return getComputedStyle(document.getElementById('error')).color") == "rgb(220, 38, 38)"
    # the next command clears it; choosing a tab too
    page.answer("pair_with_code", ok=True)
    page.click("pair")
    assert page.text("error") == "" and not page.shown("error")
    page.answer("start_reverse_pairing", ok=False, value="Eşleştirme başlatılamadı. Tekrar deneyin.")
    tab(page, "qr")
    assert page.text("error") == "Eşleştirme başlatılamadı. Tekrar deneyin."
    tab(page, "code")
    assert page.text("error") == ""


def test_autostart_failure_is_shown_and_the_switch_stays(page):
    page.load(state=PAIRED)
    page.answer("set_autostart", ok=False, value="login item: permission denied")
    page.click("autostart")
    assert not page.el("autostart").is_selected()
    assert page.text("error") == "login item: permission denied" and page.shown("error")


# --- translation ------------------------------------------------------------------------------

FIXED = ["Bu bilgisayarı bağla", "Telefondaki kod", "Eşleştir", "Bu bilgisayarın adı"]


@pytest.mark.parametrize("lang", ["en", "de", "fr", "es", "ar"])
def test_page_translated(page, lang):
    page.load(state=ui_state(lang=lang))
    assert page.js("return [document.documentElement.lang, document.documentElement.dir]") == \
        [lang, "rtl" if lang == "ar" else "ltr"]
    body = page.js("return document.body.innerText")
    for key in FIXED:
        assert TABLE[key][lang] in body, key
    assert page.el("name").get_attribute("placeholder") == TABLE["Örn. Ofis"][lang]
    assert page.el("apple").get_attribute("title") == TABLE["Apple ile giriş"][lang]
    hint = page.js("return document.querySelector('#tab-code .hint').innerHTML")
    assert hint == TABLE["Telefonda <b>Yazıcılar → Bilgisayar Ekle</b> ekranındaki 6 haneli kodu gir."][lang]
    assert page.js("return document.querySelectorAll('.foot b').length") == 1
    assert page.text("subtitle") == TABLE["Telefonundan bu bilgisayara yazdır"][lang]
    chip = page.driver.find_elements(By.CSS_SELECTOR, "#chips .chip")[0]
    chip.click()
    assert page.el("name").get_property("value") == TABLE["Ofis"][lang]
    # dynamic texts too
    page.emit(dict(PAIRED, lang=lang, accounts=[account(1), account(2)],
                   printers=[printer(alerts=["toner_low"])], active_jobs=[job(None)]))
    assert page.text("subtitle") == TABLE["Bağlı · {count} hesap"][lang].replace("{count}", "2")
    assert TABLE["Toner azaldı"][lang] in page.text("printers")
    assert TABLE["Belge"][lang] in page.text("jobs")
    if lang == "ar":
        assert page.js("return getComputedStyle(document.querySelector('.head')).direction") == "rtl"
        # digits read left to right inside the right-to-left page
        assert page.js("return getComputedStyle(document.getElementById('code')).direction") == "ltr"


def test_turkish_and_a_missing_table_stay_turkish(page):
    page.load(state=ui_state(lang="tr"))
    assert "Bu bilgisayarı bağla" in page.js("return document.body.innerText")
    page.load(state=ui_state(lang="en"), strings=False)
    assert "Bu bilgisayarı bağla" in page.js("return document.body.innerText")
    assert page.js("return document.documentElement.lang") == "en"


def test_a_state_before_the_table_is_translated_with_it(page):
    page.load(state=None, early=ui_state(lang="en"))
    assert shown_views(page) == ["view-setup"]
    assert TABLE["Bu bilgisayarı bağla"]["en"] in page.js("return document.body.innerText")
    assert page.el("name").get_attribute("placeholder") == TABLE["Örn. Ofis"]["en"]


def test_unpair_question_translated(page):
    page.load(state=dict(PAIRED, lang="de"))
    page.driver.find_element(By.CSS_SELECTOR, "#accounts button").click()
    alert = page.driver.switch_to.alert
    key = next(k for k in TABLE if k.startswith("{account} hesabının"))
    assert alert.text == TABLE[key]["de"].replace("{account}", "\u2068ayse@example.com\u2069")
    alert.dismiss()


def test_language_taken_from_the_first_state_only(page):
    page.load(state=ui_state(lang="en"))
    page.emit(ui_state(lang="de"))
    assert TABLE["Bu bilgisayarı bağla"]["en"] in page.js("return document.body.innerText")
    assert page.text("subtitle") == TABLE["Telefonundan bu bilgisayara yazdır"]["en"]


# --- outside text stays text ---------------------------------------------------------------------

HOSTILE = ["<img src=x onerror=\"window.__owned=1\">", "</b><form action=https://evil.example/>x</form>",
           "'\";--", "<script>window.__owned=2</script>", "&lt;b&gt;&amp;", "<svg onload=window.__owned=3>"]


@pytest.mark.parametrize("value", HOSTILE)
def test_outside_text_is_never_markup(page, value):
    def hostile_state(v):
        return ui_state(
            accounts=[account(1, email=v, members=[v, "x" + v]) | {"computer_name": v},
                      account(2, email=None, connected=False, last_error=v) | {"computer_name": v},
                      account(3, email=None, connected=False, last_error=v, needs_action=True)],
            connected=True, notice=v, last_error=v,
            printers=[printer(v, v, "idle", [v, v + "_low"])],
            active_jobs=[job(v, v, v)], update=dict(UPDATE, notes=v))

    page.load(state=hostile_state("plain"))
    count = page.js("return document.querySelectorAll('*:not(bdi)').length")
    page.answer("refresh_printers", ok=False, value=v_error(value))
    page.emit(hostile_state(value))
    page.click("refresh-printers")
    assert page.js("return document.querySelectorAll('*:not(bdi)').length") == count
    assert page.js("return document.querySelectorAll('form, script:not([src]), img:not(.logo), "
                   "svg:not(.round svg)').length") == 0
    assert page.js("return window.__owned === undefined")
    texts = page.js(
        "const $ = (id) => document.getElementById(id);"
        "return {notice: $('notice').textContent, error: $('error').textContent,"
        " accounts: [...document.querySelectorAll('#accounts > li')].map(li => [...li.children].map(c => c.textContent)),"
        " printers: [...document.querySelectorAll('#printers > li > *')].map(c => c.textContent),"
        " jobs: [...document.querySelectorAll('#jobs > li > *')].map(c => c.textContent)}")
    assert texts["notice"] == value and texts["error"] == v_error(value)
    assert texts["accounts"][0][:3] == [value, f"{value} · Kelvra'ya bağlı", f"Paylaşılan kişiler: {value}, x{value}"]
    assert texts["accounts"][1][:2] == [value, "Bağlantı yok — tekrar deneniyor"]
    assert texts["accounts"][2][:2] == ["Ofis-PC-3", value]
    assert texts["printers"] == [value, f"{value} · Hazır", f"● {value}", f"● {value}_low"]
    assert texts["jobs"] == [value, f"{value} · {value}"]
    # the question before removing quotes the name as it is
    page.driver.find_element(By.CSS_SELECTOR, "#accounts button").click()
    alert = page.driver.switch_to.alert
    assert alert.text.startswith("\u2068" + value + "\u2069 hesabının")
    alert.dismiss()


def v_error(value):
    return "Hata: " + value


# --- look ------------------------------------------------------------------------------------------

LOOKS = {
    "first": ui_state(lang="tr"),
    "paired": dict(ui_state(accounts=[account(1, members=["Ali", "Veli"]), account(2, connected=False, email=None,
                                                                                  last_error="x")],
                            connected=True, lang="tr", autostart=True,
                            printers=[printer("HP_LaserJet", "HP LaserJet Pro M404", "printing", ["toner_low"]),
                                      printer("Brother_HL", "Brother HL-L2350DW", "stopped", ["paper_jam"], True),
                                      printer("Etiket", None, "idle")],
                            active_jobs=[job("Fatura-Aralık.pdf"), job(None, "Brother_HL", "transferring", 2)],
                            update=UPDATE, notice="ayse@example.com hesabı bu bilgisayardan kaldırıldı.")),
    "unconfigured": ui_state(configured=False),
}


@pytest.mark.parametrize("lang", ["tr", "de", "ar"])
@pytest.mark.parametrize("size", [(400, 560), (440, 680)])
def test_fits_the_window(page, lang, size):
    for name, state in LOOKS.items():
        page.load(state=dict(state, lang=lang), size=size)
        if name == "first":
            for t in ["qr", "account", "code"]:
                tab(page, t)
                page.emit(dict(state, lang=lang, reverse=REVERSE if t == "qr" else None))
                assert page.overflowing() == [], (name, t)
        assert page.overflowing() == [], name
        width = page.js("return document.querySelector('.wrap').getBoundingClientRect().width")
        assert width <= 520


def test_keyboard_focus_is_visible(page):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    page.load(state=ui_state())
    page.focus_window()
    page.el("name").click()
    seen = []
    for _ in range(9):  # the chips, the tabs, the code field and its button
        ActionChains(page.driver).send_keys(Keys.TAB).perform()
        seen.append(page.js(
            "const e = document.activeElement, s = getComputedStyle(e);"
            "return [e.id || e.textContent.trim(), s.outlineStyle, s.outlineWidth]"))
    assert [name for name, _, _ in seen] == ["Ofis", "Muhasebe", "Ev", "Depo", "Telefondaki kod", "QR ile",
                                             "Hesapla giriş", "code", "pair"]
    assert all(style == "solid" and width == "2px" for _, style, width in seen), seen


def shots(p, scheme):
    for name, state in LOOKS.items():
        for size in [(400, 560), (440, 680)]:
            p.load(state=state, size=size)
            p.screenshot(f"{scheme}-{name}-{size[0]}x{size[1]}")
            if name == "paired":
                p.js("window.scrollTo(0, document.documentElement.scrollHeight)")
                p.screenshot(f"{scheme}-{name}-{size[0]}x{size[1]}-end")
    p.load(state=ui_state(lang="ar", reverse=REVERSE), size=(440, 680))
    tab(p, "qr")
    p.emit(ui_state(lang="ar", reverse=REVERSE))
    p.screenshot(f"{scheme}-qr-ar")
    p.load(state=ui_state(lang="de"), size=(440, 680))
    tab(p, "account")
    p.screenshot(f"{scheme}-account-de")


def test_light_colours(page):
    page.load(state=PAIRED)
    assert page.js("return getComputedStyle(document.body).backgroundColor") == "rgb(242, 243, 247)"
    assert page.js("return getComputedStyle(document.querySelector('.card')).backgroundColor") == "rgb(255, 255, 255)"
    assert page.js("return getComputedStyle(document.body).fontSize") == "14px"
    shots(page, "light")


def test_dark_colours(dark_page):
    dark_page.load(state=PAIRED)
    assert dark_page.js("return getComputedStyle(document.body).backgroundColor") == "rgb(17, 19, 24)"
    assert dark_page.js("return getComputedStyle(document.querySelector('.card')).backgroundColor") == "rgb(27, 30, 37)"
    assert dark_page.js("return getComputedStyle(document.body).color") == "rgb(243, 244, 246)"
    shots(dark_page, "dark")
