"""Pairing with a code, with a QR code, and sign-in with password or browser (PKCE)."""

import base64
import hashlib
import threading
import urllib.parse
import urllib.request

import pytest

from fake_service import header

DEVICE = {"agent_version": "0.2.3", "hostname": "box", "install_id": "inst-1", "os_version": None,
          "platform": "linux", "suggested_name": "Box"}
OWNER = "owner@example.test"


@pytest.fixture
def account(fake):
    return fake.add_account(OWNER)


def open_session(fake):
    ans = fake.api("POST", "/pair/session", {})
    assert ans.status == 200
    return ans.json()


def submit(fake, sess, code, name=None, device=DEVICE):
    return fake.api("POST", "/pair/code", {"code": code, "device": device, "name": name,
                                           "session_id": sess["session_id"],
                                           "session_secret": sess["session_secret"]})


def err(ans):
    return ans.status, ans.json()


def test_code_pairing_gives_a_working_device_token(fake, account):
    code = fake.add_code(OWNER, "123456")
    sess = open_session(fake)
    assert list(sess) == ["session_id", "session_secret", "expires_at", "max_attempts"]
    assert sess["max_attempts"] == 5
    result = submit(fake, sess, code, name="Front desk").json()
    assert list(result) == ["computer_id", "computer_name", "device_token", "realtime", "email"]
    assert result["computer_name"] == "Front desk" and result["email"] == OWNER
    assert result["realtime"]["topic"] == f"agent:{result['computer_id']}"
    session = fake.api("GET", "/session", token=result["device_token"]).json()
    assert session["computer"]["id"] == result["computer_id"]
    # The code and the session are spent.
    assert err(submit(fake, sess, code)) == (400, {"error": "session_invalid"})
    assert submit(fake, open_session(fake), code).json()["error"] == "invalid_code"


def test_computer_name_falls_back_to_the_suggested_name(fake, account):
    fake.add_code(OWNER, "111111")
    assert submit(fake, open_session(fake), "111111").json()["computer_name"] == "Box"


def test_wrong_codes_count_down_then_lock_out(fake, account):
    fake.settings(max_attempts=3, lockout_seconds=30)
    fake.add_code(OWNER, "123456")
    sess = open_session(fake)
    assert err(submit(fake, sess, "000000")) == (400, {"error": "invalid_code", "attempts_left": 2})
    assert err(submit(fake, sess, "000001")) == (400, {"error": "invalid_code", "attempts_left": 1})
    assert err(submit(fake, sess, "000002")) == (400, {"error": "invalid_code", "attempts_left": 0})
    # The installation is locked out, also with a new session and the right code.
    assert err(submit(fake, sess, "123456")) == (429, {"error": "retry_later", "message": "30"})
    fake.advance(20)
    assert err(submit(fake, open_session(fake), "123456")) == (429, {"error": "retry_later", "message": "10"})
    fake.advance(11)
    assert err(submit(fake, sess, "123456")) == (429, {"error": "too_many_attempts"})
    assert submit(fake, open_session(fake), "123456").status == 200


def test_without_lockout_a_spent_session_answers_too_many_attempts(fake, account):
    fake.settings(max_attempts=1, lockout_seconds=0)
    fake.add_code(OWNER, "123456")
    sess = open_session(fake)
    assert err(submit(fake, sess, "000000")) == (400, {"error": "invalid_code", "attempts_left": 0})
    assert err(submit(fake, sess, "123456")) == (429, {"error": "too_many_attempts"})
    assert submit(fake, open_session(fake), "123456").status == 200


def test_lockout_is_per_installation(fake, account):
    fake.settings(max_attempts=1)
    fake.add_code(OWNER, "123456")
    submit(fake, open_session(fake), "999999")
    other = {**DEVICE, "install_id": "inst-2"}
    assert submit(fake, open_session(fake), "123456", device=other).status == 200


@pytest.mark.parametrize("tamper,expected", [
    (lambda s: {**s, "session_id": "nope"}, (400, "session_invalid")),
    (lambda s: {**s, "session_secret": "nope"}, (400, "session_invalid")),
])
def test_unknown_session(fake, account, tamper, expected):
    fake.add_code(OWNER, "123456")
    ans = submit(fake, tamper(open_session(fake)), "123456")
    assert (ans.status, ans.json()["error"]) == expected


def test_expiry_of_session_and_code(fake, account):
    fake.settings(session_ttl=100)
    fake.add_code(OWNER, "123456", expires_in=50)
    sess = open_session(fake)
    fake.advance(60)
    assert err(submit(fake, sess, "123456")) == (400, {"error": "invalid_code", "attempts_left": 4})
    fake.advance(41)
    assert err(submit(fake, sess, "123456")) == (410, {"error": "session_expired"})


def test_update_required_and_computer_limit(fake):
    fake.add_account(OWNER, computer_limit=1)
    fake.add_computer(OWNER, install_id="inst-other")
    fake.add_code(OWNER, "123456")
    fake.settings(min_agent_version="0.10.0")
    sess = open_session(fake)
    assert err(submit(fake, sess, "123456")) == (426, {"error": "update_required"})
    fake.settings(min_agent_version="0.2.3")
    assert err(submit(fake, sess, "123456")) == (403, {"error": "computer_limit_reached"})
    # The computer already paired may pair again at the limit.
    again = submit(fake, sess, "123456", device={**DEVICE, "install_id": "inst-other"})
    assert again.status == 200


def test_code_body_holds_all_five_members(fake, account):
    sess = open_session(fake)
    ans = fake.api("POST", "/pair/code", {"code": "123456", "device": DEVICE, "session_id": sess["session_id"],
                                          "session_secret": sess["session_secret"]})
    assert (ans.status, ans.json()["error"]) == (400, "invalid_body")


def test_pairing_calls_refuse_any_token(fake, account):
    ans = fake.api("POST", "/pair/session", {}, token="dev_x")
    assert err(ans) == (400, {"error": "unexpected_token"})
    assert fake.api("POST", "/pair/session", {}, apikey=None).status == 401


def test_pairing_the_same_installation_again_replaces_the_token(fake, account):
    fake.add_code(OWNER, "111111")
    fake.add_code(OWNER, "222222")
    first = submit(fake, open_session(fake), "111111").json()
    second = submit(fake, open_session(fake), "222222").json()
    assert second["computer_id"] == first["computer_id"]
    assert fake.api("GET", "/session", token=first["device_token"]).status == 401
    assert fake.api("GET", "/session", token=second["device_token"]).status == 200


def start_qr(fake, device=DEVICE):
    ans = fake.api("POST", "/pair/start", {"device": device})
    assert ans.status == 200
    return ans.json()


def collect(fake, secret):
    ans = fake.api("POST", "/pair/collect", {"poll_secret": secret})
    assert ans.status == 200
    return ans.json()


def test_qr_pairing_waits_then_pairs_once_then_collected(fake, account):
    start = start_qr(fake)
    assert list(start) == ["code", "poll_secret", "expires_at", "qr"]
    assert len(start["code"]) == 6 and start["code"] in start["qr"]
    assert collect(fake, start["poll_secret"]) == {"state": "waiting"}
    accepted = fake.accept_qr(OWNER, start["code"], name="Scanner PC")
    paired = collect(fake, start["poll_secret"])
    assert paired["state"] == "paired" and paired["computer_id"] == accepted["computer_id"]
    assert paired["computer_name"] == "Scanner PC" and paired["email"] == OWNER
    assert fake.api("GET", "/session", token=paired["device_token"]).status == 200
    assert collect(fake, start["poll_secret"]) == {"state": "collected"}


def test_qr_pairing_expires_and_unknown_secret(fake, account):
    fake.settings(qr_ttl=120)
    start = start_qr(fake)
    fake.advance(121)
    assert collect(fake, start["poll_secret"]) == {"state": "expired"}
    with pytest.raises(RuntimeError):
        fake.accept_qr(OWNER, start["code"])
    assert collect(fake, "nope") == {"state": "unknown"}


def sign_in_password(fake, email, password):
    body = f'{{"email":"{email}","password":"{password}"}}'.encode()
    return fake.http("POST", "/auth/v1/token?grant_type=password", body,
                     {"apikey": fake.anon_key, "content-type": "application/json"})


def pair_direct(fake, access_token, name=None):
    return fake.api("POST", "/pair/direct", {"device": DEVICE, "name": name}, token=access_token)


def test_password_sign_in_then_direct_pairing(fake, account):
    fake.add_user("me@example.test", "secret pw", account=OWNER)
    assert err(sign_in_password(fake, "me@example.test", "wrong"))[0] == 400
    assert sign_in_password(fake, "nobody@example.test", "secret pw").json()["error"] == "invalid_grant"
    session = sign_in_password(fake, "me@example.test", "secret pw").json()
    assert session["user"]["email"] == "me@example.test"
    result = pair_direct(fake, session["access_token"], name="Laptop").json()
    assert result["computer_name"] == "Laptop" and result["email"] == OWNER
    assert err(pair_direct(fake, "not-a-token")) == (401, {"error": "invalid_token"})
    assert fake.api("POST", "/pair/direct", {"device": DEVICE, "name": None}).status == 401


def test_token_endpoint_needs_the_apikey(fake, account):
    fake.add_user("me@example.test", "pw")
    ans = fake.http("POST", "/auth/v1/token?grant_type=password", b'{"email":"me@example.test","password":"pw"}',
                    {"content-type": "application/json"})
    assert ans.status == 401


def test_token_endpoint_refuses_any_bearer_token(fake, account):
    fake.add_user("me@example.test", "pw")
    ans = fake.http("POST", "/auth/v1/token?grant_type=password", b'{"email":"me@example.test","password":"pw"}',
                    {"apikey": fake.anon_key, "content-type": "application/json", "authorization": "Bearer dev"})
    assert err(ans)[0] == 400 and err(ans)[1]["error"] == "unexpected_token"


class Browser(threading.Thread):
    """Opens the authorize address like a browser and records where it was sent."""

    def __init__(self, fake, query):
        super().__init__(daemon=True)
        self.url = fake.base_url + "/auth/v1/authorize?" + urllib.parse.urlencode(query)
        self.location = None
        self.status = None

    def run(self):
        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None
        opener = urllib.request.build_opener(NoRedirect)
        try:
            opener.open(self.url, timeout=60)
        except urllib.error.HTTPError as e:
            self.status, self.location = e.code, e.headers.get("location")


def pkce(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def browser_sign_in(fake, verifier, redirect="http://127.0.0.1:5555/callback", complete=None):
    query = {"provider": "google", "redirect_to": redirect, "code_challenge": pkce(verifier),
             "code_challenge_method": "s256"}
    browser = Browser(fake, query)
    browser.start()
    fake.wait_for(lambda: [a for a in fake.authorizations() if a["decision"] is None])
    (complete or (lambda: fake.authorize("me@example.test")))()
    browser.join(10)
    return browser


def exchange(fake, code, verifier):
    body = f'{{"auth_code":"{code}","code_verifier":"{verifier}"}}'.encode()
    return fake.http("POST", "/auth/v1/token?grant_type=pkce", body,
                     {"apikey": fake.anon_key, "content-type": "application/json"})


def test_browser_sign_in_with_pkce(fake, account):
    fake.add_user("me@example.test", "pw", account=OWNER)
    verifier = "v" * 64
    browser = browser_sign_in(fake, verifier)
    assert browser.status == 302
    location = urllib.parse.urlsplit(browser.location)
    assert (location.scheme, location.netloc, location.path) == ("http", "127.0.0.1:5555", "/callback")
    code = urllib.parse.parse_qs(location.query)["code"][0]
    pending = fake.authorizations()[0]
    assert pending["code_challenge"] == pkce(verifier) and pending["code_challenge_method"] == "s256"
    wrong = exchange(fake, code, "w" * 64)
    assert wrong.status == 400 and wrong.json()["error"] == "bad_code_verifier"
    session = exchange(fake, code, verifier).json()
    assert session["user"]["email"] == "me@example.test"
    assert pair_direct(fake, session["access_token"]).status == 200
    assert exchange(fake, code, verifier).status == 404  # a code is used once


def test_browser_sign_in_refused(fake, account):
    fake.add_user("me@example.test", "pw", account=OWNER)
    browser = browser_sign_in(fake, "v" * 64, complete=lambda: fake.authorize(error="access_denied"))
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(browser.location).query)
    assert "code" not in query and query["error"] == ["access_denied"]


def test_browser_sign_in_completes_by_itself_when_asked(fake, account):
    fake.add_user("me@example.test", "pw", account=OWNER)
    fake.settings(authorize_auto_email="me@example.test")
    query = {"provider": "apple", "redirect_to": "http://127.0.0.1:1/callback", "code_challenge": pkce("x" * 64),
             "code_challenge_method": "s256"}
    browser = Browser(fake, query)
    browser.run()
    assert browser.status == 302 and "code=" in browser.location


@pytest.mark.parametrize("query", [
    {"provider": "Apple", "redirect_to": "http://127.0.0.1:1/callback", "code_challenge": "c",
     "code_challenge_method": "s256"},
    {"provider": "apple", "redirect_to": "http://127.0.0.1:1/callback", "code_challenge": "c",
     "code_challenge_method": "plain"},
    {"provider": "apple", "code_challenge": "c", "code_challenge_method": "s256"},
    {"provider": "apple", "redirect_to": "https://evil.example/callback", "code_challenge": "c",
     "code_challenge_method": "s256"},
])
def test_authorize_refuses_bad_queries(fake, query):
    ans = fake.http("GET", "/auth/v1/authorize?" + urllib.parse.urlencode(query))
    assert ans.status == 400


def test_pair_calls_are_logged_with_body_bytes(fake, account):
    fake.add_code(OWNER, "123456")
    sess = open_session(fake)
    raw = (b'{"code":"123456","device":{"agent_version":"0.2.3","hostname":null,"install_id":"i",'
           b'"os_version":null,"platform":"linux","suggested_name":null},"name":null,'
           b'"session_id":"' + sess["session_id"].encode() + b'","session_secret":"'
           + sess["session_secret"].encode() + b'"}')
    assert fake.api("POST", "/pair/code", raw=raw).status == 200
    entry = fake.requests(endpoint="/pair/code")[0]
    assert entry["body"] == raw.decode() and header(entry, "authorization") is None
    assert fake.requests(endpoint="/pair/session")[0]["body"] == "{}"


def test_fake_browser_reaches_the_loopback_callback(fake, account, tmp_path):
    """The whole browser step: authorize held, completed by the test, redirect to a callback."""
    import http.server
    import subprocess

    from fake_service import PYTHON, HERE

    fake.add_user("me@example.test", "pw", account=OWNER)
    seen = []

    class Callback(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.path)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Callback)
    threading.Thread(target=server.handle_request, daemon=True).start()
    redirect = f"http://127.0.0.1:{server.server_port}/callback"
    url = fake.base_url + "/auth/v1/authorize?" + urllib.parse.urlencode(
        {"provider": "google", "redirect_to": redirect, "code_challenge": pkce("v" * 64),
         "code_challenge_method": "s256"})
    log = tmp_path / "browser.log"
    proc = subprocess.Popen([PYTHON, f"{HERE}/fake_browser.py", url, "--log", str(log)])
    try:
        fake.wait_for(lambda: fake.authorizations())
        fake.authorize("me@example.test")
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        server.server_close()
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(seen[0]).query)["code"][0]
    assert exchange(fake, code, "v" * 64).status == 200
    assert log.read_text().splitlines()[0].startswith("302 " + redirect + "?code=")
