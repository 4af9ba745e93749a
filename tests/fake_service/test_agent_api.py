"""The engine endpoints: header checks, the job queue, statuses and the request log."""

import base64
import hashlib
import json
import urllib.request

import pytest

from fake_service import header

DEVICE = {"agent_version": "0.2.3", "hostname": "box", "install_id": "inst-1", "os_version": "Debian 12",
          "platform": "linux", "suggested_name": None}


@pytest.fixture
def comp(fake):
    fake.add_account("owner@example.test")
    return fake.add_computer("owner@example.test", name="Office")


def claim(fake, comp):
    ans = fake.api("POST", "/jobs/claim", {}, token=comp["device_token"])
    assert ans.status == 200
    return ans.json()["job"]


def status(fake, comp, job, value, detail=None, token=None):
    body = {"claim_token": token or job["claim_token"], "status": value, "detail": detail or {}}
    return fake.api("POST", f"/jobs/{job['id']}/status", body, token=comp["device_token"])


@pytest.mark.parametrize("kwargs,code,expected", [
    ({"apikey": None}, 401, "invalid_apikey"),
    ({"apikey": "wrong"}, 401, "invalid_apikey"),
    ({"region": None}, 400, "invalid_region"),
    ({"region": "us-east-1"}, 400, "invalid_region"),
    ({"token": None}, 401, "missing_token"),
    ({"token": "unknown-token"}, 401, "revoked"),
])
def test_engine_call_checks_keys_and_token(fake, comp, kwargs, code, expected):
    args = {"token": comp["device_token"], **kwargs}
    ans = fake.api("POST", "/heartbeat", DEVICE, **args)
    assert (ans.status, ans.json()) == (code, {"error": expected})


def test_revoked_computer_answers_revoked_on_every_device_call(fake, comp):
    fake.revoke(comp["id"])
    for method, path, body in [("POST", "/heartbeat", DEVICE), ("GET", "/session", None),
                               ("GET", "/jobs/inflight", None), ("POST", "/jobs/claim", {}),
                               ("POST", "/unpair", {})]:
        ans = fake.api(method, path, body, token=comp["device_token"])
        assert (ans.status, ans.json()) == (401, {"error": "revoked"}), path


@pytest.mark.parametrize("device,ok", [
    (DEVICE, True),
    ({**DEVICE, "hostname": None, "os_version": None}, True),
    ({k: v for k, v in DEVICE.items() if k != "suggested_name"}, False),  # all six keys always present
    ({**DEVICE, "extra": 1}, False),
    ({**DEVICE, "install_id": None}, False),
])
def test_heartbeat_body_is_a_device_info(fake, comp, device, ok):
    ans = fake.api("POST", "/heartbeat", device, token=comp["device_token"])
    assert ans.status == (200 if ok else 400)
    if ok:
        assert fake.computer(comp["id"])["last_device"] == device


def test_bodies_must_be_json_objects(fake, comp):
    tok = comp["device_token"]
    assert fake.api("POST", "/jobs/claim", raw=b"[]", token=tok).json() == {"error": "invalid_body"}
    assert fake.api("POST", "/jobs/claim", raw=b"{", token=tok).json() == {"error": "invalid_json"}
    assert fake.api("POST", "/jobs/claim", raw=b"", token=tok).json() == {"error": "invalid_json"}
    # Every call's body holds exactly its members.
    assert fake.api("POST", "/jobs/claim", {"x": 1}, token=tok).json()["error"] == "invalid_body"
    assert fake.api("POST", "/offline", {"reason": "sleep", "at": 1}, token=tok).json()["error"] == "invalid_body"
    fake.add_job(comp["id"])
    job = claim(fake, comp)
    no_detail = fake.api("POST", f"/jobs/{job['id']}/status", {"claim_token": job["claim_token"],
                                                               "status": "sending"}, token=tok)
    assert (no_detail.status, no_detail.json()["error"]) == (400, "invalid_body")
    not_text = {"claim_token": job["claim_token"], "status": "sending", "detail": None}
    assert fake.api("POST", f"/jobs/{job['id']}/status", not_text, token=tok).json()["error"] == "invalid_detail"
    ans = fake.api("POST", "/jobs/claim", {}, token=tok)
    assert ans.status == 200


def test_heartbeat_reports_queue_and_cancel_ids(fake, comp):
    tok = comp["device_token"]
    a = fake.add_job(comp["id"])
    fake.add_job(comp["id"])
    assert fake.api("POST", "/heartbeat", DEVICE, token=tok).json() == {"queued": 2, "cancel_job_ids": []}
    claim(fake, comp)
    fake.cancel(a["id"])
    assert fake.api("POST", "/heartbeat", DEVICE, token=tok).json() == {"queued": 1, "cancel_job_ids": [a["id"]]}
    info = fake.computer(comp["id"])
    assert info["online"] and info["heartbeats"] == 2


def test_claim_hands_out_jobs_in_order_with_all_fields(fake, comp):
    content = b"%PDF-1.7 tiny"
    first = fake.add_job(comp["id"], content_b64=base64.b64encode(content).decode(), copies=3, page_count=2,
                         options={"color": "mono", "duplex": "long-edge", "paper": {"name": "A4"}},
                         title="Report", printer="Office_Laser", printer_id="p-9")
    second = fake.add_job(comp["id"], size=4096)
    job = claim(fake, comp)
    assert list(job) == ["id", "claim_token", "status", "printer_id", "printer_system_name", "copies",
                         "page_count", "options", "file_size", "file_sha256", "download_url",
                         "cancel_requested", "title"]
    assert job["id"] == first["id"] and job["status"] == "transferring"
    assert (job["copies"], job["page_count"], job["title"]) == (3, 2, "Report")
    assert (job["printer_system_name"], job["printer_id"]) == ("Office_Laser", "p-9")
    assert job["options"] == {"color": "mono", "duplex": "long-edge", "paper": {"name": "A4"}}
    assert job["file_size"] == len(content)
    assert job["file_sha256"] == hashlib.sha256(content).hexdigest()
    assert claim(fake, comp)["id"] == second["id"]
    assert claim(fake, comp) is None


def test_claim_only_sees_own_jobs(fake, comp):
    other = fake.add_computer("owner@example.test", name="Other")
    fake.add_job(other["id"])
    assert claim(fake, comp) is None


def test_document_matches_size_and_digest_and_needs_a_signed_address(fake, comp):
    fake.add_job(comp["id"], size=10000)
    job = claim(fake, comp)
    data = urllib.request.urlopen(job["download_url"]).read()
    assert len(data) == 10000 and data.startswith(b"%PDF-")
    assert hashlib.sha256(data).hexdigest() == job["file_sha256"]
    unsigned = job["download_url"].split("?")[0]
    assert fake.http("GET", unsigned[len(fake.base_url):]).status == 403


def test_stated_size_and_digest_can_differ_from_the_document(fake, comp):
    fake.add_job(comp["id"], size=500, file_size=999, file_sha256="00" * 32)
    fake.add_job(comp["id"], file_size=None, file_sha256=None, download_url=None)
    a, b = claim(fake, comp), claim(fake, comp)
    assert (a["file_size"], a["file_sha256"]) == (999, "00" * 32)
    assert (b["file_size"], b["file_sha256"], b["download_url"]) == (None, None, None)


def test_fresh_download_address_and_expiry(fake, comp):
    fake.settings(download_ttl=60)
    fake.add_job(comp["id"])
    job = claim(fake, comp)
    ans = fake.api("POST", f"/jobs/{job['id']}/download", {"claim_token": job["claim_token"]},
                   token=comp["device_token"])
    fresh = ans.json()["job"]
    assert fresh["download_url"] != job["download_url"] and fresh["claim_token"] == job["claim_token"]
    fake.advance(61)
    assert fake.http("GET", fresh["download_url"][len(fake.base_url):]).status == 403
    again = fake.api("POST", f"/jobs/{job['id']}/download", {"claim_token": job["claim_token"]},
                     token=comp["device_token"]).json()["job"]
    assert fake.http("GET", again["download_url"][len(fake.base_url):]).status == 200


@pytest.mark.parametrize("steps,refused", [
    (["sending", "printing", "printing", "completed"], None),
    (["failed"], None),  # a job can fail before "sending" (printer missing, bad file)
    (["sending", "sending", "cancelled"], None),  # "sending" again after a restart
    (["sending", "uncertain", "uncertain"], None),  # a final report sent again is accepted
    (["printing", "sending"], ("sending", 409, "invalid_transition")),
    (["completed", "failed"], ("failed", 409, "job_finished")),
    (["done"], ("done", 400, "invalid_status")),
    (["transferring"], ("transferring", 400, "invalid_status")),
])
def test_status_order(fake, comp, steps, refused):
    fake.add_job(comp["id"])
    job = claim(fake, comp)
    for step in steps:
        ans = status(fake, comp, job, step, {"os_job_id": "7"} if step == "printing" else {})
        if refused and step == refused[0] and ans.status != 200:
            assert (ans.status, ans.json()["error"]) == refused[1:]
            return
        assert ans.status == 200, (step, ans)
        assert ans.json() == {"job": {"status": step, "cancel_requested": False}}
    assert refused is None
    history = fake.job(job["id"])["history"]
    assert [h["status"] for h in history] == ["queued", "transferring"] + steps


def test_status_detail_is_kept_and_os_job_id_goes_to_inflight(fake, comp):
    fake.add_job(comp["id"])
    job = claim(fake, comp)
    detail = {"os_job_id": "42", "pages_printed": None, "pages_total": 3}
    assert status(fake, comp, job, "printing", detail).status == 200
    assert fake.job(job["id"])["history"][-1]["detail"] == detail
    listed = fake.api("GET", "/jobs/inflight", token=comp["device_token"]).json()
    assert listed == {"jobs": [{"id": job["id"], "status": "printing", "claim_token": job["claim_token"],
                                "os_job_id": "42", "cancel_requested": False}]}
    assert status(fake, comp, job, "completed", {"os_job_id": "42"}).status == 200
    assert fake.api("GET", "/jobs/inflight", token=comp["device_token"]).json() == {"jobs": []}


def test_status_refused_when_job_is_not_this_computers(fake, comp):
    other = fake.add_computer("owner@example.test", name="Other")
    fake.add_job(comp["id"])
    job = claim(fake, comp)
    wrong_token = status(fake, comp, job, "sending", token="stale")
    assert (wrong_token.status, wrong_token.json()["error"]) == (409, "not_claimed")
    foreign = fake.api("POST", f"/jobs/{job['id']}/status",
                       {"claim_token": job["claim_token"], "status": "sending", "detail": {}},
                       token=other["device_token"])
    assert (foreign.status, foreign.json()["error"]) == (409, "not_claimed")
    missing = fake.api("POST", "/jobs/nope/status", {"claim_token": "x", "status": "sending", "detail": {}},
                       token=comp["device_token"])
    assert (missing.status, missing.json()["error"]) == (404, "job_not_found")
    # Released and claimed again: the old claim token no longer counts.
    fake.api("POST", f"/jobs/{job['id']}/release", {"claim_token": job["claim_token"], "reason": "agent_restarted"},
             token=comp["device_token"])
    again = claim(fake, comp)
    assert again["id"] == job["id"] and again["claim_token"] != job["claim_token"]
    assert status(fake, comp, job, "sending").status == 409
    assert status(fake, comp, again, "sending").status == 200


def test_cancel_request_reaches_ack_heartbeat_and_inflight(fake, comp):
    fake.add_job(comp["id"])
    job = claim(fake, comp)
    fake.cancel(job["id"])
    ack = status(fake, comp, job, "sending").json()
    assert ack == {"job": {"status": "sending", "cancel_requested": True}}
    listed = fake.api("GET", "/jobs/inflight", token=comp["device_token"]).json()["jobs"]
    assert listed[0]["cancel_requested"] is True
    status(fake, comp, job, "cancelled", {"error_code": "cancelled_by_user"})
    assert fake.api("POST", "/heartbeat", DEVICE, token=comp["device_token"]).json()["cancel_job_ids"] == []


def test_cancel_of_a_queued_job_ends_it_at_the_service(fake, comp):
    queued = fake.add_job(comp["id"])
    flagged = fake.add_job(comp["id"], cancel_requested=True)
    fake.cancel(queued["id"])
    assert fake.job(queued["id"])["status"] == "cancelled"
    job = claim(fake, comp)
    assert job["id"] == flagged["id"] and job["cancel_requested"] is True


def test_release_puts_the_job_back(fake, comp):
    fake.add_job(comp["id"])
    job = claim(fake, comp)
    ans = fake.api("POST", f"/jobs/{job['id']}/release",
                   {"claim_token": job["claim_token"], "reason": "download_failed: timeout"},
                   token=comp["device_token"])
    assert ans.status == 200
    view = fake.job(job["id"])
    assert view["status"] == "queued" and view["releases"] == ["download_failed: timeout"]
    assert fake.http("GET", job["download_url"][len(fake.base_url):]).status == 403


def test_offline_printers_log_and_session(fake, comp):
    tok = comp["device_token"]
    fake.update_computer(comp["id"], heartbeat_seconds=15, members=[{"email": "a@x", "paused": True}],
                         latest_release={"platform": "linux", "version": "0.3.0",
                                         "download_url": "https://example.test/d", "notes": None,
                                         "min_supported": False})
    report = [{"alerts": [], "capabilities": {"color": True, "duplex": None}, "driver_name": None,
               "is_default": True, "make": None, "model": None, "state": "idle", "supplies": None,
               "system_name": "Q"}]
    assert fake.api("POST", "/printers", {"printers": report}, token=tok).status == 200
    assert fake.api("POST", "/offline", {"reason": "sleep"}, token=tok).status == 200
    assert fake.api("POST", "/log", {"code": "c", "job_id": None, "level": "warn", "message": "m"},
                    token=tok).status == 200
    info = fake.computer(comp["id"])
    assert info["printer_report"] == report and info["offline_reasons"] == ["sleep"]
    assert info["logs"] == [{"code": "c", "job_id": None, "level": "warn", "message": "m"}]
    session = fake.api("GET", "/session", token=tok).json()
    assert session["computer"]["name"] == "Office"
    assert session["account"]["email"] == "owner@example.test"
    assert session["realtime"] == {"url": fake.base_url, "key": fake.anon_key, "topic": f"agent:{comp['id']}"}
    assert session["heartbeat_seconds"] == 15
    assert session["latest_release"]["version"] == "0.3.0"
    assert session["members"] == [{"email": "a@x", "paused": True}]


def test_unpair_ends_the_token_without_broadcast(fake, comp):
    tok = comp["device_token"]
    assert fake.api("POST", "/unpair", {}, token=tok).status == 200
    assert fake.api("GET", "/session", token=tok).json() == {"error": "revoked"}
    assert fake.realtime()["broadcasts"] == []


def test_request_log_keeps_raw_bytes_headers_and_query(fake, comp):
    raw = b'{"printers": [ ]}'
    fake.api("POST", "/printers", raw=raw, token=comp["device_token"])
    fake.http("GET", "/auth/v1/authorize?provider=nope&x=%20y")
    entries = fake.requests()
    printers = entries[0]
    assert printers["method"] == "POST" and printers["endpoint"] == "/printers"
    assert base64.b64decode(printers["body_b64"]) == raw and printers["body"] == raw.decode()
    assert header(printers, "apikey") == fake.anon_key and header(printers, "x-region") == "eu-central-1"
    assert header(printers, "authorization") == "Bearer " + comp["device_token"]
    assert header(printers, "content-type") == "application/json"
    assert printers["status"] == 200
    assert entries[1]["query"] == "provider=nope&x=%20y" and entries[1]["status"] == 400
    assert fake.requests(endpoint="/printers") == [printers]
    assert fake.requests(since=printers["seq"]) == entries[1:]
    # The control interface itself is not logged.
    assert all(not e["path"].startswith("/_control") for e in entries)


def test_unknown_path_is_logged_and_answers_404(fake):
    ans = fake.http("GET", "/functions/v1/kelvra/agent-api/nothing")
    assert ans.status == 404
    assert fake.requests()[-1]["endpoint"] is None


def test_job_id_goes_into_paths_as_given(fake, comp):
    fake.add_job(comp["id"], id="job:1+a")
    job = claim(fake, comp)
    assert job["id"] == "job:1+a"
    assert status(fake, comp, job, "sending").status == 200
    assert json.loads(fake.requests()[-1]["body"])["status"] == "sending"
