"""The engine under faults of the service and the spooler, against the fake service and the
real CUPS spooler:
- a 2xx answer that is cut off or is no JSON at all is a transient failure: the call is made
  again, the job prints once and its final status is taken once;
- a claim whose answer was lost is reconciled at the next heartbeat tick, without waiting for
  a realtime reconnect;
- a claimed job that cannot be journalled is given back, and nothing more is claimed until a
  journal write succeeds again;
- an `lp` that does not answer holds up nothing else: the engine goes on printing other jobs
  and sending heartbeats; the hand-over waits far past the quick tools' 60 s limit, and an `lp`
  that ends half-way (killed) leaves the job "uncertain", never "failed": the spooler may
  hold it.
"""

import os
import shutil
import signal
import time
import uuid

import pytest

from harness import LP_WRAPPER_DIR, make_pdf

STATUS_ENDPOINT = "/jobs/{}/status"

# Answers with a 2xx status that cannot be read as the record asked for.
UNREADABLE = {
    # A proxy's page: the service never saw the call.
    "html-page": dict(status=200, body_text="<html><body>Bad gateway</body></html>"),
    # The service took the call, but the connection drops a few bytes into the answer.
    "cut-off": dict(action="cut", cut_after=5),
}


def queue_job(s, queue=None):
    pdf = make_pdf(f"fault test {uuid.uuid4().hex[:8]}")
    job = s.account.add_job(queue or s.queue, pdf)
    if s.job_id is None:
        s.job_id = job["id"]
    return job["id"], pdf


def last_seq(fake) -> int:
    reqs = fake.requests()
    return reqs[-1]["seq"] if reqs else 0


def status_calls(s, job_id, status, since=0):
    return [r for r in s.fake.requests(endpoint=STATUS_ENDPOINT, since=since)
            if r["path"].endswith(f"/jobs/{job_id}/status") and f'"status":"{status}"' in (r["body"] or "")]


def process_gone(pid: str) -> bool:
    """No such process, or only its exit status is left."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def assert_printed_once(s, pdf) -> None:
    docs = s.queue.documents()
    assert len(docs) == 1, f"documents {docs}\n{s.explain()}"
    assert s.queue.document_bytes(docs[0]) == pdf
    assert s.queue.pending_jobs() == "", s.explain()


@pytest.mark.parametrize("answer", UNREADABLE)
def test_an_unreadable_answer_to_sending_is_asked_again_and_the_job_prints_once(scenario, answer):
    s = scenario
    _, pdf = queue_job(s)
    s.fake.fault(STATUS_ENDPOINT, job_id=s.job_id, **UNREADABLE[answer])

    s.start()
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("completed")
    s.wait("the document to land", s.queue.documents)
    assert_printed_once(s, pdf)
    assert len(status_calls(s, s.job_id, "sending")) >= 2, "\"sending\" was not asked again\n" + s.explain()
    assert not [h for h in s.history() if "release_reason" in h], "the job was given back\n" + s.explain()


@pytest.mark.parametrize("answer", UNREADABLE)
def test_an_unreadable_answer_to_the_final_status_is_sent_again_and_taken_once(scenario, answer):
    s = scenario
    _, pdf = queue_job(s)
    s.queue.set_mode("hold")  # the back end keeps the job until told to print

    s.start()
    s.wait_phase("submitted")
    s.wait("the \"printing\" report", lambda: "printing" in s.statuses())
    since = last_seq(s.fake)
    # Letting the queue go brings a page-count report before the final one: the fault is for
    # the final report only.
    s.fake.fault(STATUS_ENDPOINT, job_id=s.job_id, body_has={"status": "completed"}, **UNREADABLE[answer])
    s.queue.set_mode("ok")

    s.wait_reported()
    s.wait("the service to hold \"completed\"", lambda: s.service_status() == "completed")
    s.assert_one_final("completed")
    assert len(status_calls(s, s.job_id, "completed", since)) >= 2, \
        "the final status was not sent again\n" + s.explain()
    assert s.fake.control("GET", "/faults")["faults"] == [], "the fault was never taken\n" + s.explain()
    s.wait("the document to land", s.queue.documents)
    assert_printed_once(s, pdf)


def test_a_lost_claim_answer_is_reconciled_at_the_next_heartbeat(scenario):
    s = scenario
    s.fake.update_computer(s.account.id, heartbeat_seconds=20)  # the shortest period the engine keeps
    s.start()
    s.wait_settled()
    s.wait_realtime_joined()
    connections = len(s.fake.realtime()["connections"])
    # The service hands the job out, but the answer is lost: nothing of it is journalled.
    s.fake.fault("/jobs/claim", status=500, process=True)
    _, pdf = queue_job(s)
    s.wait("the service to hand the job out", lambda: s.service_status() == "transferring")

    # No restart and no reconnect: the reconciliation owed runs at a heartbeat tick, gives the
    # job back and the engine claims it afresh.
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("completed")
    assert len([h for h in s.history() if "release_reason" in h]) == 1, s.explain()
    assert len(s.fake.realtime()["connections"]) == connections, "the realtime channel reconnected"
    s.wait("the document to land", s.queue.documents)
    assert_printed_once(s, pdf)


def test_an_unwritable_journal_gives_the_job_back_and_claims_nothing_until_a_write_succeeds(scenario):
    s = scenario
    s.fake.update_computer(s.account.id, heartbeat_seconds=20)
    # The journal's temporary file cannot be created where a folder stands: every rewrite fails,
    # for root too.
    blocker = s.account.journal_file[: -len(".json")] + ".tmp"
    os.makedirs(os.path.join(blocker, "keep"))
    _, pdf = queue_job(s)

    s.start()
    released = s.wait("the job to be given back", lambda: [h for h in s.history() if "release_reason" in h])
    assert released[0]["release_reason"].startswith("journal_write_failed: "), s.explain()
    claims = len(s.fake.requests(endpoint="/jobs/claim"))
    heartbeats = len(s.fake.requests(endpoint="/heartbeat"))
    s.wait("a heartbeat after the release", lambda: len(s.fake.requests(endpoint="/heartbeat")) > heartbeats)
    assert len(s.fake.requests(endpoint="/jobs/claim")) == claims, "claimed while the journal was unwritable"
    assert s.service_status() == "queued", s.explain()

    # Once a rewrite at a heartbeat tick succeeds, the job is claimed again and printed once.
    shutil.rmtree(blocker)
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("completed")
    s.wait("the document to land", s.queue.documents)
    assert_printed_once(s, pdf)


def test_an_lp_that_does_not_answer_holds_up_nothing_and_is_never_taken_for_a_refusal(scenario, tmp_path):
    s = scenario
    s.fake.update_computer(s.account.id, heartbeat_seconds=20)
    real_lp = shutil.which("lp")
    assert real_lp, "lp is not installed"
    mark = tmp_path / "lp-hangs"
    env = {
        "PATH": LP_WRAPPER_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "KELVRA_E2E_REAL_LP": real_lp,
        "KELVRA_E2E_LP_MARK": str(mark),
        "KELVRA_E2E_LP_LINGER": "hang-once",  # the first lp never answers, later ones do
    }
    stuck_id, _ = queue_job(s)
    s.start(env)
    s.wait_realtime_joined()
    pids = s.wait("the first lp to hang", lambda: mark.exists() and mark.read_text().split())
    hung_at = time.time()
    s.wait_phase("submitting")
    heartbeats = len(s.fake.requests(endpoint="/heartbeat"))

    # While that call hangs, another job is claimed and printed and heartbeats go on.
    second_id, second_pdf = queue_job(s)
    s.wait("the second job to be reported completed",
           lambda: s.fake.job(second_id)["status"] == "completed")
    s.wait("the document of the second job", s.queue.documents)
    assert s.queue.document_bytes(s.queue.documents()[0]) == second_pdf
    s.wait("a heartbeat while lp hangs", lambda: len(s.fake.requests(endpoint="/heartbeat")) > heartbeats)
    assert s.service_status() == "sending", s.explain()

    # The quick tools' 60 s limit does not cut the hand-over off: a heartbeat well past it finds
    # the job still being handed over.
    s.wait("a heartbeat 65 s after lp hung",
           lambda: any(r["time"] > hung_at + 65 for r in s.fake.requests(endpoint="/heartbeat")), timeout=180)
    assert s.service_status() == "sending", s.explain()

    # Ended half-way (as the limit would end it): whether the spooler holds the job is not
    # known, so it is never reported a refusal, and it is never printed.
    for pid in pids:  # lp first: its child holds its output open
        os.kill(int(pid), signal.SIGKILL)
    final = s.wait_final(timeout=60)
    assert final["status"] == "uncertain", s.explain()
    assert final["detail"]["error_code"] == "agent_interrupted", s.explain()
    s.wait_reported()
    for pid in pids:
        s.wait(f"process {pid} of the stuck lp to be gone", lambda: process_gone(pid))
    assert len(s.queue.documents()) == 1, f"the stuck job was printed\n{s.explain()}"
    assert s.fake.job(stuck_id)["status"] == "uncertain"
