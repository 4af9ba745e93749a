"""Fault injection on HTTP endpoints and document downloads."""

import http.client
import time
import urllib.request

import pytest

DEVICE = {"agent_version": "0.2.3", "hostname": None, "install_id": "i", "os_version": None,
          "platform": "linux", "suggested_name": None}


@pytest.fixture
def comp(fake):
    fake.add_account("owner@example.test")
    return fake.add_computer("owner@example.test")


def heartbeat(fake, comp):
    return fake.api("POST", "/heartbeat", DEVICE, token=comp["device_token"])


@pytest.mark.parametrize("params,status,body,ctype", [
    ({"status": 503, "body": {"error": "busy", "n": 1}}, 503, b'{"error":"busy","n":1}', "application/json"),
    ({"status": 502, "body_text": "<html>bad gateway</html>"}, 502, b"<html>bad gateway</html>", "text/html"),
    ({"status": 204}, 204, b"", None),
    ({"status": 200, "body_text": "not json", "content_type": "text/plain"}, 200, b"not json", "text/plain"),
])
def test_status_fault_replaces_the_answer_for_n_calls(fake, comp, params, status, body, ctype):
    fake.fault("/heartbeat", count=2, **params)
    for _ in range(2):
        ans = heartbeat(fake, comp)
        assert (ans.status, ans.body) == (status, body)
        if ctype:
            assert ans.headers["content-type"].startswith(ctype)
    assert heartbeat(fake, comp).status == 200
    # Not handled: the service did not see these heartbeats.
    assert fake.computer(comp["id"])["heartbeats"] == 1
    assert [r["status"] for r in fake.requests("/heartbeat")] == [status, status, 200]


def test_fault_can_let_the_service_act_first(fake, comp):
    fake.add_job(comp["id"])
    job = fake.api("POST", "/jobs/claim", {}, token=comp["device_token"]).json()["job"]
    fake.fault("/jobs/{}/status", status=500, body={"error": "oops"}, process=True)
    body = {"claim_token": job["claim_token"], "status": "sending", "detail": {}}
    assert fake.api("POST", f"/jobs/{job['id']}/status", body, token=comp["device_token"]).status == 500
    assert fake.job(job["id"])["status"] == "sending"


def test_fault_for_one_job_only(fake, comp):
    a, b = fake.add_job(comp["id"]), fake.add_job(comp["id"])
    fake.fault("/jobs/{}/release", job_id=b["id"], status=404, body={"error": "job_not_found"})
    tok = comp["device_token"]
    ja = fake.api("POST", "/jobs/claim", {}, token=tok).json()["job"]
    jb = fake.api("POST", "/jobs/claim", {}, token=tok).json()["job"]
    rel = lambda j: fake.api("POST", f"/jobs/{j['id']}/release", {"claim_token": j["claim_token"], "reason": "r"},
                             token=tok).status
    assert (rel(ja), rel(jb)) == (200, 404)
    assert a["id"] == ja["id"]


def test_fault_for_calls_whose_body_holds_given_members(fake, comp):
    fake.add_job(comp["id"])
    tok = comp["device_token"]
    job = fake.api("POST", "/jobs/claim", {}, token=tok).json()["job"]
    fake.fault("/jobs/{}/status", body_has={"status": "completed"}, status=503, body={"error": "busy"})
    report = lambda status, detail: fake.api("POST", f"/jobs/{job['id']}/status", {
        "claim_token": job["claim_token"], "status": status, "detail": detail}, token=tok).status
    # Progress reports pass untouched, the fault stays armed for the final report.
    assert report("sending", {}) == 200
    assert report("printing", {"pages_printed": 1}) == 200
    assert fake.control("GET", "/faults")["faults"][0]["remaining"] == 1
    assert report("completed", {}) == 503
    assert report("completed", {}) == 200
    assert [r["status"] for r in fake.requests("/jobs/{}/status")] == [200, 200, 503, 200]


def test_drop_closes_without_an_answer(fake, comp):
    fake.fault("/session", action="drop")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        fake.api("GET", "/session", token=comp["device_token"])
    assert fake.requests("/session")[0]["status"] == "dropped"
    assert fake.api("GET", "/session", token=comp["device_token"]).status == 200


def test_cut_sends_part_of_the_body(fake, comp):
    fake.fault("/heartbeat", action="cut", cut_after=5)
    with pytest.raises(http.client.IncompleteRead) as e:
        heartbeat(fake, comp)
    assert e.value.partial == b'{"que'
    fake.fault("/heartbeat", action="cut", status=500, body_text="<html>" + "x" * 50)
    with pytest.raises(http.client.IncompleteRead) as e:
        heartbeat(fake, comp)
    assert len(e.value.partial) == 28


def test_delay_then_normal_answer(fake, comp):
    fake.fault("/jobs/inflight", delay_ms=150)
    start = time.monotonic()
    ans = fake.api("GET", "/jobs/inflight", token=comp["device_token"])
    assert ans.status == 200 and time.monotonic() - start >= 0.15


def test_auth_endpoints_take_faults(fake):
    fake.fault("/auth/v1/token?grant_type=password", status=500, body_text="")
    ans = fake.http("POST", "/auth/v1/token?grant_type=password", b"{}", {"content-type": "application/json"})
    assert ans.status == 500


def claimed(fake, comp, **params):
    fake.add_job(comp["id"], **params)
    return fake.api("POST", "/jobs/claim", {}, token=comp["device_token"]).json()["job"]


def fetch(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        return r.read()


def test_download_faults(fake, comp):
    job = claimed(fake, comp, size=3000)
    fake.fault("download", status=404, body_text="")
    with pytest.raises(urllib.error.HTTPError) as e:
        fetch(job["download_url"])
    assert e.value.code == 404
    fake.fault("download", action="extra", extra_bytes=10)
    assert len(fetch(job["download_url"])) == 3010
    fake.fault("download", action="trickle", status=503, chunk=100, interval_ms=1)
    with pytest.raises(urllib.error.HTTPError) as e:
        fetch(job["download_url"])
    assert e.value.code == 503 and len(e.value.read()) == 3000
    fake.fault("download", action="trickle", chunk=1000, interval_ms=10)
    data = fetch(job["download_url"])
    assert len(data) == 3000 and data.startswith(b"%PDF-")
    fake.fault("download", action="cut", cut_after=100, status=200)
    with pytest.raises(http.client.IncompleteRead) as e:
        fetch(job["download_url"])
    assert len(e.value.partial) == 100
    assert len(fetch(job["download_url"])) == 3000
    downloads = fake.requests("download")
    assert [r["status"] for r in downloads] == [404, 200, 503, 200, "dropped", 200]
    # No agent-API header is needed on a download; the log shows what came.
    assert all(h[0].lower() not in ("apikey", "x-region", "authorization") for h in downloads[0]["headers"])


def test_stall_holds_a_download_silent_then_cuts_it(fake, comp):
    job = claimed(fake, comp, size=3000)
    fake.fault("download", action="stall", cut_after=100, stall_ms=400)
    start = time.monotonic()
    with urllib.request.urlopen(job["download_url"], timeout=60) as r:
        assert r.read(100)[:5] == b"%PDF-"
        first = time.monotonic()
        with pytest.raises(http.client.IncompleteRead) as e:
            r.read()
    # Nothing more came during the stall; then the connection broke.
    assert e.value.partial == b"" and time.monotonic() - start >= 0.4
    assert first - start < 0.3
    assert [r["status"] for r in fake.requests("download")] == ["dropped"]
    assert len(fetch(job["download_url"])) == 3000


def test_fault_list_clear_and_bad_specs(fake, comp):
    fake.fault("/heartbeat", status=500, count=3)
    assert fake.control("GET", "/faults")["faults"][0]["remaining"] == 3
    fake.clear_faults()
    assert heartbeat(fake, comp).status == 200
    for params in ({"endpoint": "/heartbeat", "action": "explode"},
                 {"endpoint": "realtime", "action": "trickle"},
                 {"endpoint": "/jobs/1/status", "status": 500},
                 {"endpoint": "/heartbeat", "status": 500, "body_has": "completed"},
                 {"action": "drop"}):
        with pytest.raises(RuntimeError):
            fake.control("POST", "/faults", params)
