"""The agent killed with SIGKILL (it and the spooler tools it started) at each journal phase of a
printing job, then started again as the login item starts it ("--hidden") on its stored
account and journal, against the fake service and the real CUPS spooler.

What must hold after the restart (the window stays hidden throughout):
- killed before "submitting": the job prints once;
- killed in "submitting": reported "uncertain" with "agent_interrupted", never printed again;
- killed in "submitted": the spooler job is followed to its end and reported once;
- killed in "done": the final status is reported again, nothing is printed again;
and in every case no job ever reaches the spooler twice.
"""

import os
import shutil
import uuid

import pytest

from harness import LP_WRAPPER_DIR, make_pdf

STATUS_ENDPOINT = "/jobs/{}/status"


def queue_job(s):
    pdf = make_pdf(f"crash test {uuid.uuid4().hex[:8]}")
    job = s.account.add_job(s.queue, pdf)
    s.job_id = job["id"]
    return pdf


def last_seq(fake) -> int:
    reqs = fake.requests()
    return reqs[-1]["seq"] if reqs else 0


def assert_never_twice(s, expected_docs: int, pdf: bytes) -> None:
    """What reached the spooler: exactly `expected_docs` documents (0 or 1), byte for byte the
    job's, from at most one spooler job, and nothing of it still waiting in the queue."""
    docs = s.queue.documents()
    assert len(docs) == expected_docs, f"documents {docs}, wanted {expected_docs}\n{s.explain()}"
    for name in docs:
        assert s.queue.document_bytes(name) == pdf, f"document {name} differs from the job's PDF"
    assert len(s.queue.started_jobs()) <= 1, f"the spooler ran the job more than once\n{s.explain()}"
    assert s.queue.pending_jobs() == "", f"spooler jobs left in the queue\n{s.explain()}"


def restart_and_expect_one_print(s, pdf) -> None:
    s.agent.kill()
    assert s.queue.started_jobs() == [], "nothing may reach the spooler before \"submitting\""
    s.fake.clear_faults()
    s.start()
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("completed")
    s.wait("the document to land", lambda: s.queue.documents())
    assert_never_twice(s, 1, pdf)
    s.agent.assert_window_hidden()


@pytest.mark.parametrize("held_at", ["download", "consent"])
def test_killed_in_claimed_prints_once_after_restart(scenario, held_at):
    s = scenario
    fake = s.fake
    pdf = queue_job(s)
    if held_at == "download":
        # The document takes long to arrive.
        fake.fault("download", job_id=s.job_id, action="delay", delay_ms=30000)
    else:
        # The service takes "sending" but its answer fails: the agent waits to ask again.
        fake.fault(STATUS_ENDPOINT, job_id=s.job_id, status=503, process=True, count=10)

    s.start()
    s.wait_phase("claimed")
    if held_at == "download":
        s.wait("the document download to begin", lambda: fake.requests(endpoint="download"))
    else:
        s.wait("the service to take \"sending\"", lambda: "sending" in s.statuses())
    assert s.account.phase(s.job_id) == {"phase": "claimed"}
    restart_and_expect_one_print(s, pdf)


def test_killed_after_a_lost_claim_answer_prints_once_after_restart(scenario):
    s = scenario
    # The job comes once the engine runs, so that no reconciliation sees it before the restart.
    s.start()
    s.wait_settled()
    # The service hands the job out but its answer is lost: the journal has no entry at all.
    s.fake.fault("/jobs/claim", status=500, process=True)
    pdf = queue_job(s)
    s.wait("the service to hand the job out", lambda: s.service_status() == "transferring")
    assert s.account.entry(s.job_id) is None
    assert s.statuses() == ["queued", "transferring"]

    restart_and_expect_one_print(s, pdf)
    # The restarted engine gave back the job it did not know, then claimed it afresh.
    assert [h["release_reason"] for h in s.history() if "release_reason" in h] == ["agent_restarted"]


@pytest.mark.parametrize("spooler_has_it", [True, False], ids=["spooler-took-it", "before-the-spooler"])
def test_killed_in_submitting_is_uncertain_and_never_printed_again(scenario, tmp_path, spooler_has_it):
    s = scenario
    pdf = queue_job(s)
    real_lp = shutil.which("lp")
    assert real_lp, "lp is not installed"
    lp_log = tmp_path / "lp-calls.log"
    mark = tmp_path / "lp-lingers"
    env = {
        "PATH": LP_WRAPPER_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "KELVRA_E2E_REAL_LP": real_lp,
        "KELVRA_E2E_LP_LOG": str(lp_log),
        "KELVRA_E2E_LP_MARK": str(mark),
        "KELVRA_E2E_LP_LINGER": "after" if spooler_has_it else "before",
    }

    s.start(env)
    s.wait("the spooler call to linger", mark.exists)
    s.wait_phase("submitting")
    s.agent.kill()
    if spooler_has_it:
        # The spooler prints what it accepted, whatever became of the agent.
        s.wait("the accepted document to land", lambda: s.queue.documents())

    s.start({**env, "KELVRA_E2E_LP_LINGER": ""})
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("uncertain", {"error_code": "agent_interrupted"})
    assert s.account.phase(s.job_id) == {"phase": "done", "status": "uncertain", "reported": True}
    calls = lp_log.read_text().splitlines()
    assert len(calls) == 1, f"lp was called {len(calls)} times: {calls}"
    assert_never_twice(s, 1 if spooler_has_it else 0, pdf)
    s.agent.assert_window_hidden()


@pytest.mark.parametrize("ends", ["after-restart", "while-down"])
def test_killed_in_submitted_is_followed_to_its_end_and_reported_once(scenario, ends):
    s = scenario
    fake = s.fake
    pdf = queue_job(s)
    s.queue.set_mode("hold")  # the back end keeps the job until told to print

    s.start()
    phase = s.wait_phase("submitted")
    s.wait("the spooler's back end to hold the job", s.queue.started_jobs)
    os_job_id = phase["os_job_id"]
    s.agent.kill()
    assert s.queue.documents() == []
    assert "completed" not in s.statuses()
    if ends == "while-down":
        # The spooler finishes the job while no engine runs.
        s.queue.set_mode("ok")
        s.wait("the document to land", lambda: s.queue.documents())

    since = last_seq(fake)
    s.start()
    # The restarted engine picks the job up again from its journal.
    s.wait("the restarted engine to take the job up again",
           lambda: fake.requests(endpoint="/jobs/{}/download", since=since))
    s.queue.set_mode("ok")
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("completed", {"os_job_id": os_job_id})
    s.wait("the document to land", lambda: s.queue.documents())
    assert_never_twice(s, 1, pdf)
    s.agent.assert_window_hidden()


@pytest.mark.parametrize("service_saw_it", [False, True], ids=["report-lost", "answer-lost"])
def test_killed_in_done_is_reported_again_and_not_printed_again(scenario, service_saw_it):
    s = scenario
    fake = s.fake
    pdf = queue_job(s)
    s.queue.set_mode("hold")

    s.start()
    phase = s.wait_phase("submitted")
    os_job_id = phase["os_job_id"]
    s.wait("the \"printing\" report", lambda: "printing" in s.statuses())
    # From now on every status call fails; with process=True the service has taken it first.
    fake.fault(STATUS_ENDPOINT, job_id=s.job_id, status=503, process=service_saw_it, count=50)
    s.queue.set_mode("ok")
    s.wait_phase("done", status="completed", reported=False)
    s.wait("the document to land", lambda: s.queue.documents())
    if service_saw_it:
        s.wait("the service to take \"completed\"", lambda: "completed" in s.statuses())
    s.agent.kill()
    assert ("completed" in s.statuses()) == service_saw_it, s.explain()
    assert s.account.phase(s.job_id) == {"phase": "done", "status": "completed", "reported": False}

    fake.clear_faults()
    since = last_seq(fake)
    s.start()
    s.wait_reported()
    s.wait("the service to hold \"completed\"", lambda: s.service_status() == "completed")

    resent = [r for r in fake.requests(endpoint=STATUS_ENDPOINT, since=since) if '"completed"' in (r["body"] or "")]
    assert resent, "the final status was not sent again after the restart\n" + s.explain()
    finals = s.assert_one_final("completed", {"os_job_id": os_job_id})
    if service_saw_it:
        # The service had taken it before the answer was lost: what came after are repeats.
        assert len(finals) >= 2, s.explain()
    assert_never_twice(s, 1, pdf)
    s.agent.assert_window_hidden()
