"""A user's day with the real agent: the `kelvra-agent` binary in a private desktop (Xvfb, session
bus, keyring, notification daemon, tray host), the fake service over HTTPS, the CUPS rig's queues,
and a user who clicks and types in the agent's own window over WebDriver.

The steps run in order on one agent and build on each other; once a step fails, the later ones
are skipped and name it. Screenshots of each view land in <build>/e2e-users-day/.
"""

from __future__ import annotations

import base64
import re
import uuid

import pytest

from day_session import DayDesktop
from harness import Queue, cups_available, make_pdf

# Its steps run in order on one agent: one worker takes them all.
pytestmark = pytest.mark.xdist_group("users_day")

HOLD = "hold"

ALICE = "ayse@kelvra.test"      # pairs with a code
BERK = "berk@kelvra.test"       # pairs by QR, later removed by the user
CEREN = "ceren@kelvra.test"     # signs in with the browser, later revoked by the service

NEW_RELEASE = {"platform": "linux", "version": "0.3.0",
               "download_url": "https://github.com/olvenmark/kelvra/releases/download/v0.3.0/kelvra-agent.deb",
               "notes": "Daha hızlı", "min_supported": False}


@pytest.fixture(scope="module")
def day():
    why = cups_available()
    if why is not None:
        pytest.fail(why)
    d = DayDesktop.start()
    try:
        yield d
    finally:
        d.close()


@pytest.fixture(autouse=True)
def in_order(request, day):
    """Each step needs the ones before it: after a failure the rest are skipped, naming it."""
    if day.broken:
        pytest.skip(f"an earlier step failed: {day.broken}")
    failed = request.session.testsfailed
    yield
    if request.session.testsfailed > failed:
        day.broken = request.node.name
        day.shot("failed-" + request.node.name)
        day.dump_threads("failed-" + request.node.name)


class Sent:
    """A job sent from the phone to one of this computer's printers."""

    def __init__(self, day: DayDesktop, computer_id: str, queue: Queue, title: str) -> None:
        self.queue = queue
        self.printed_before = set(queue.documents())
        self.pdf = make_pdf(f"{title} {uuid.uuid4().hex}")
        self.id = day.fake.add_job(computer_id, content_b64=base64.b64encode(self.pdf).decode(), printer=queue.name,
                                   title=title)["id"]

    def new_documents(self) -> list[str]:
        return [d for d in self.queue.documents() if d not in self.printed_before]


def assert_printed_once(day: DayDesktop, job: Sent) -> None:
    day.wait(f"the document of job {job.id} in {job.queue.name}", job.new_documents)
    day.wait(f"job {job.id} completed at the service", lambda: day.fake.job(job.id)["status"] == "completed")
    docs = job.new_documents()
    assert [job.queue.document_bytes(d) for d in docs] == [job.pdf], day.explain()
    finals = [h for h in day.fake.job(job.id)["history"] if h["status"] == "completed" and not h.get("repeated")]
    assert len(finals) == 1, day.explain()


# ---- the steps, in the order of the day ------------------------------------------------------


def test_01_first_start_shows_the_window_with_the_pairing_view(day):
    day.wait("the window on screen", lambda: day.desktop.window_state() == "viewable")
    day.wait("the pairing view", lambda: day.displayed("view-setup"))
    assert not day.displayed("view-paired") and not day.displayed("view-unconfigured"), day.explain()
    assert day.displayed("lead-first") and not day.displayed("cancel-add"), day.explain()
    assert day.text("subtitle") == "Telefonundan bu bilgisayara yazdır"
    assert day.text("version") == "Kelvra Agent 0.2.3"
    # The tray came up with the agent, in the same language.
    labels = [label for _, kind, label, _ in day.tray.items() if kind == "standard"]
    assert labels[1:] == ["Kelvra'yu Aç", "Yazıcıları Yenile", "Sürüm 0.2.3", "Kelvra'dan Çık"], labels
    day.shot("first-start")


def test_02_a_wrong_code_shows_its_sentence_then_the_right_code_pairs(day):
    day.fake.add_account(ALICE)
    code = day.fake.add_code(ALICE)
    wrong = f"{(int(code) + 1) % 1_000_000:06d}"
    day.click_text("chip", "Ofis")
    assert day.value("name") == "Ofis"
    day.type("code", wrong)
    assert day.value("code") == wrong[:3] + " " + wrong[3:]  # grouped as the user types
    day.click("pair")
    day.wait("the wrong code's sentence", lambda: day.text("error") == "Kod yanlış. 4 deneme hakkınız kaldı.")
    day.shot("wrong-code")

    day.type("code", code)
    day.click("pair")
    day.wait("the paired view", lambda: day.displayed("view-paired"))
    day.accounts["alice"] = day.wait_account(ALICE)
    assert day.fake.computer(day.accounts["alice"])["name"] == "Ofis"
    day.assert_token_in_keyring(day.accounts["alice"])
    day.wait("the account connected", lambda: day.text("subtitle") == "Bağlı · telefondan gelen işleri bekliyor")


def test_03_the_printers_appear(day):
    for queue in day.queues:
        day.wait(f"printer {queue.name} in the window", lambda: queue.name in day.printer_names())
    # The first start switched starting at login on, and the window says so.
    assert day.page("return document.getElementById('autostart').checked") is True
    day.wait("the printers at the service",
             lambda: {q.name for q in day.queues} <= day.reported_printers(day.accounts["alice"]))
    day.shot("printers", showing="printers")


def test_04_a_job_shows_under_su_an_while_it_prints_and_prints_byte_identical(day):
    queue = day.queues[0]
    queue.set_mode(HOLD)
    job = Sent(day, day.accounts["alice"], queue, "Kira sözleşmesi")
    day.wait("the job under \"Şu an\"", lambda: day.displayed("jobs-wrap") and day.jobs())
    assert day.text_of("#jobs-wrap h2") == "Şu an"
    day.wait("the job printing under \"Şu an\"",
             lambda: day.jobs() == [("Kira sözleşmesi", f"{queue.name} · Yazdırılıyor")])
    assert day.fake.job(job.id)["status"] == "printing", day.explain()
    assert re.search(r"Yazdırılıyor · ", day.tray_status()), day.tray_status()
    day.shot("su-an", showing="jobs-wrap")

    queue.set_mode("ok")
    assert_printed_once(day, job)
    day.wait("\"Şu an\" empty again", lambda: not day.displayed("jobs-wrap"))


def test_05_a_second_account_by_qr(day):
    day.fake.add_account(BERK)
    day.click("add-account")
    day.wait("the pairing view for another account", lambda: day.displayed("view-setup") and day.displayed("lead-add"))
    day.click_tab("qr")
    day.wait("the QR code", lambda: day.page("return !!document.querySelector('#qr svg')"))
    shown = day.text("qr-code")
    day.shot("qr", showing="qr")
    scanned = day.scan_qr()
    assert scanned == f"kelvra://pair?code={shown.replace(' ', '')}", (scanned, shown)
    day.fake.accept_qr(BERK, code=shown.replace(" ", ""), name="Ev")
    day.wait("the paired view with two accounts", lambda: day.displayed("view-paired") and len(day.account_rows()) == 2,
             30)
    day.accounts["berk"] = day.wait_account(BERK)
    day.wait("both accounts connected", lambda: day.text("subtitle") == "Bağlı · 2 hesap")


def test_06_a_third_account_by_browser_sign_in(day):
    day.fake.add_user(CEREN, "ceren-password")
    day.click("add-account")
    day.click_tab("account")
    day.click("google")
    waiting = day.wait("the browser at the sign-in page",
                       lambda: [a for a in day.fake.authorizations() if a.get("decision") is None])
    assert waiting[0]["provider"] == "google", waiting
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/callback", waiting[0]["redirect_to"]), waiting
    day.shot("browser-sign-in")
    day.fake.authorize(email=CEREN)
    day.wait("the paired view with three accounts",
             lambda: day.displayed("view-paired") and len(day.account_rows()) == 3)
    day.accounts["ceren"] = day.wait_account(CEREN)
    visits = day.browser_visits()
    assert any(re.fullmatch(r"200 http://127\.0\.0\.1:\d+/callback\?code=.+", v) for v in visits), visits
    day.wait("three accounts connected", lambda: day.text("subtitle") == "Bağlı · 3 hesap")
    day.shot("three-accounts")


def test_07_the_accounts_print_side_by_side(day):
    for queue in day.queues:
        queue.set_mode(HOLD)
    jobs = [Sent(day, day.accounts[who], queue, f"Belge {who}")
            for who, queue in (("berk", day.queues[0]), ("ceren", day.queues[1]))]
    day.wait("both jobs under \"Şu an\"", lambda: sorted(title for title, _ in day.jobs()) == ["Belge berk",
                                                                                           "Belge ceren"])
    day.shot("side-by-side", showing="jobs-wrap")
    for job in jobs:
        job.queue.set_mode("ok")
    for job in jobs:
        assert_printed_once(day, job)


def test_08_the_user_removes_an_account(day):
    berk = day.accounts.pop("berk")
    token = day.fake.computer(berk)["device_token"]
    question = day.remove_account(BERK)
    # The account's name stands isolated in direction inside the question.
    assert question.startswith(f"\u2068{BERK}\u2069 hesabının bu bilgisayarla bağlantısı kaldırılsın mı?"), question
    day.wait("the account gone from the window", lambda: BERK not in day.account_emails())
    day.wait("the service told", lambda: any(r["status"] == 200 and f"Bearer {token}" in str(r["headers"])
                                             for r in day.fake.requests(endpoint="/unpair")))
    assert day.stored_ids() == sorted(day.accounts.values()), day.explain()
    assert not day.secret(berk), "the removed account's token is still in the keyring"
    day.shot("removed")


def test_09_the_service_revokes_an_account_and_the_notice_shows(day):
    ceren = day.accounts.pop("ceren")
    # The user has closed the window meanwhile: the revocation brings it back.
    day.desktop.close_window_until_hidden()
    day.fake.revoke(ceren)
    day.wait("the window back on screen", lambda: day.desktop.window_state() == "viewable")
    # The e-mail stands isolated in direction inside the agent's sentences.
    expected = f"\u2068{CEREN}\u2069 hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin."
    day.wait("the revocation notice", lambda: day.displayed("notice") and day.text("notice") == expected)
    assert day.account_emails() == [ALICE], day.explain()
    assert day.stored_ids() == [day.accounts["alice"]], day.explain()
    day.wait("the revocation notification",
             lambda: ("Kelvra", f"\u2068{CEREN}\u2069 hesabı bu bilgisayardan kaldırıldı.") in day.notifications())
    day.shot("revoked")


def test_10_pairing_again_brings_a_newer_release_to_the_tray_and_the_page(day):
    # The notice asks the user to pair again; the new engine's session answer offers a release.
    day.fake.settings(latest_release=NEW_RELEASE)
    code = day.fake.add_code(CEREN)
    day.click("add-account")
    day.type("code", code)
    day.click("pair")
    day.wait("the paired view with two accounts", lambda: day.displayed("view-paired") and len(day.account_rows()) == 2,
             30)
    day.accounts["ceren"] = day.wait_account(CEREN)
    assert not day.displayed("notice"), "the notice stays after pairing again"
    day.wait("the update banner", lambda: day.displayed("update"))
    item = day.wait("the tray's update item", lambda: day.tray_item("Yeni sürüm hazır (0.3.0) – İndir"))
    assert item[3] is True, item
    day.wait("the release notification", lambda: ("Kelvra", "Kelvra Agent'ın yeni sürümü hazır.") in day.notifications())
    day.shot("update", showing="update")
    url = NEW_RELEASE["download_url"]
    day.click("update-open")
    day.wait("the download page in the browser (from the page)", lambda: day.browser_urls().count(url) == 1)
    day.tray.click(item[0])
    day.wait("the download page in the browser (from the tray)", lambda: day.browser_urls().count(url) == 2)


def test_11_quit_from_the_tray(day):
    remaining = list(day.accounts.values())
    day.tray.click(day.tray_item("Kelvra'dan Çık")[0])
    code = day.agent.wait(120)
    log = day.desktop.log(day.agent)
    assert code == 0, log[-8000:]
    for bad in ("Sanitizer", "runtime error", "LeakSanitizer"):
        assert bad not in log, log[-8000:]
    for computer_id in remaining:
        assert day.fake.computer(computer_id)["offline_reasons"] == ["shutdown"], day.fake.computer(computer_id)

