"""The standalone demo: seeded account and code, and queued test jobs for a reporting computer."""

from fake_service import FakeService

DEVICE = {"agent_version": "0.2.3", "hostname": "demo-box", "install_id": "i", "os_version": None,
          "platform": "linux", "suggested_name": None}


def test_demo_seeds_and_trickles_jobs():
    with FakeService(demo=True, extra_args=["--demo-interval", "0.1"]) as fake:
        sess = fake.api("POST", "/pair/session", {}).json()
        result = fake.api("POST", "/pair/code", {"code": "123456", "device": DEVICE, "name": None,
                                                 "session_id": sess["session_id"],
                                                 "session_secret": sess["session_secret"]}).json()
        assert result["email"] == "demo@kelvra.test"
        report = [{"system_name": "Other", "is_default": False}, {"system_name": "Main", "is_default": True}]
        fake.api("POST", "/printers", {"printers": report}, token=result["device_token"])
        jobs = fake.wait_for(lambda: fake.jobs(result["computer_id"]))
        assert jobs[0]["printer_system_name"] == "Main"
        job = fake.api("POST", "/jobs/claim", {}, token=result["device_token"]).json()["job"]
        assert fake.http("GET", job["download_url"][len(fake.base_url):]).body.startswith(b"%PDF-1.4")
        fake.wait_for(lambda: "queued job" in fake.server_output())
        out = fake.server_output()
        assert "pair with code 123456" in out and "reports printers ['Other', 'Main']" in out


def test_the_demo_code_pairs_again_after_an_unpairing():
    with FakeService(demo=True) as fake:
        results = []
        for _ in range(2):
            sess = fake.api("POST", "/pair/session", {}).json()
            reply = fake.api("POST", "/pair/code", {"code": "123456", "device": DEVICE, "name": None,
                                                    "session_id": sess["session_id"],
                                                    "session_secret": sess["session_secret"]})
            assert reply.status == 200, reply
            results.append(reply.json())
            fake.api("POST", "/unpair", {}, token=results[-1]["device_token"])
        assert results[0]["computer_id"] != results[1]["computer_id"]
