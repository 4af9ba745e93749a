"""The spooler stopped, frozen and restarted under the real agent, on a cupsd of the test's own
(the machine's serves every other test), which the agent reaches through CUPS_SERVER:
- a job the engine gave up while cupsd was down never prints when cupsd returns: its spooler
  cancel stays owed in the journal and is made as soon as cupsd answers again;
- a frozen cupsd (SIGSTOP) does not hold the heartbeats up; the job finishes after the thaw;
- a cupsd restarted in the middle of a burst: every job printed once and reported once, and
  the spooler job-event subscription is made again.

These wait out real spooler outages (70 to 100 s): each is a group of its own and starts first
(`long_wait`), so that the suite's other tests run beside them.
"""

import os
import time
import uuid

import pytest

from harness import FINAL_STATUSES, PrivateSpooler, make_pdf

HEARTBEAT_SECONDS = 20  # the shortest period the agent takes from the service
LATE = 7  # seconds a heartbeat may come after its time on a busy machine
JOB_LOST_AFTER = 90  # the engine gives a spooler job up after this long without finding it
# The longest the engine loop once waited for a frozen spooler: the IPP answer's limit (10 s),
# then lpstat's (60 s).
FREEZE_SECONDS = 10 + 60
MAX_CONCURRENT_JOBS = 4  # jobs one engine has at once


@pytest.fixture
def spooler():
    s = PrivateSpooler()
    try:
        yield s
    finally:
        s.close()


def start_on(s, spooler: PrivateSpooler) -> None:
    """Moves the scenario's queue to the private spooler and starts the agent on it."""
    s.queue.remove()
    s.queue = spooler.queue()
    s.fake.update_computer(s.account.id, heartbeat_seconds=HEARTBEAT_SECONDS)
    s.start(extra_env={"CUPS_SERVER": spooler.socket})


def add_job(s, text: str):
    pdf = make_pdf(f"{text} {uuid.uuid4().hex[:8]}")
    job_id = s.account.add_job(s.queue, pdf)["id"]
    if s.job_id is None:
        s.job_id = job_id
    return job_id, pdf


def heartbeat_times(s) -> list[float]:
    bearer = "Bearer " + s.account.token
    return [r["time"] for r in s.fake.requests(endpoint="/heartbeat")
            if any(k.lower() == "authorization" and v == bearer for k, v in r["headers"])]


def agent_log(s) -> str:
    return "\n".join(s.desktop.log(proc) for proc in s.agent.runs)


def documents_of(s, os_job_id: str) -> list[str]:
    return [d for d in s.queue.documents() if d.split("-")[0] == os_job_id]


@pytest.mark.long_wait
@pytest.mark.xdist_group("spooler_down")
def test_a_job_given_up_while_the_spooler_is_down_never_prints_when_it_comes_back(scenario, spooler):
    s = scenario
    start_on(s, spooler)
    s.queue.set_mode("hold")  # the job stays in the spooler, not yet printed
    add_job(s, "given up")
    os_job = s.wait_phase("submitted")["os_job_id"]
    s.wait("the back end to hold the job", lambda: os_job in s.queue.started_jobs())

    stopped_at = time.monotonic()
    spooler.stop()
    # The engine finds the job nowhere, gives it up after its rule and cannot cancel it.
    final = s.wait_final(JOB_LOST_AFTER + 120)
    assert final["status"] == "uncertain", s.explain()
    assert time.monotonic() - stopped_at >= JOB_LOST_AFTER, s.explain()
    s.wait("the spooler cancel owed in the journal",
           lambda: (s.account.entry(s.job_id) or {}).get("owed_cancel") == os_job)

    # Back, with the job queued again: the owed cancel is made once cupsd answers.
    spooler.start()
    s.wait("the owed cancel made and cleared from the journal",
           lambda: "owed_cancel" not in (s.account.entry(s.job_id) or {}), HEARTBEAT_SECONDS + 120)
    assert spooler.job_state(os_job) == "canceled", s.explain()

    # Released, the queue prints what follows; the given-up job would have come first.
    s.queue.set_mode("ok")
    after = spooler.lp(s.queue, b"the next document\n")
    s.wait("the next document to print", lambda: documents_of(s, after))
    assert documents_of(s, os_job) == [], s.explain()
    assert s.queue.pending_jobs() == "", s.explain()
    s.assert_one_final("uncertain")
    # Owed once, answered once: the tries in between are quiet.
    log = agent_log(s)
    assert log.count(f"could not cancel lost spooler job {os_job}: ") == 1, s.explain()
    assert log.count(f"owed cancel of spooler job {os_job} answered by the spooler") == 1, s.explain()


@pytest.mark.long_wait
@pytest.mark.xdist_group("spooler_frozen")
def test_a_frozen_spooler_holds_up_no_heartbeat_and_the_job_prints_after_the_thaw(scenario, spooler):
    s = scenario
    start_on(s, spooler)
    s.queue.set_mode("hold")  # the job is printing at the spooler when it freezes
    _, pdf = add_job(s, "frozen")
    s.wait("the job printing", lambda: "printing" in s.statuses())
    s.wait("a heartbeat", lambda: heartbeat_times(s), HEARTBEAT_SECONDS + 60)

    frozen_at = time.time()
    spooler.freeze()
    try:
        time.sleep(FREEZE_SECONDS)  # the outage itself
    finally:
        spooler.thaw()
    thawed_at = time.time()
    s.wait("a heartbeat after the thaw", lambda: any(t > thawed_at for t in heartbeat_times(s)),
           HEARTBEAT_SECONDS + 60)

    times = heartbeat_times(s)
    last_before = max(t for t in times if t < frozen_at)
    first_after = min(t for t in times if t > thawed_at)
    around = [t for t in times if last_before <= t <= first_after]
    gaps = [later - earlier for earlier, later in zip(around, around[1:])]
    assert max(gaps) <= HEARTBEAT_SECONDS + LATE, f"heartbeat gaps {gaps}\n{s.explain()}"

    s.queue.set_mode("ok")
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("completed")
    s.wait("the document to land", s.queue.documents)
    docs = s.queue.documents()
    assert len(docs) == 1 and s.queue.document_bytes(docs[0]) == pdf, f"documents {docs}\n{s.explain()}"
    assert s.queue.pending_jobs() == "", s.explain()


@pytest.mark.long_wait
@pytest.mark.xdist_group("spooler_restart")
def test_a_spooler_restarted_in_a_burst_prints_every_job_once_and_the_job_events_resume(scenario, spooler):
    s = scenario
    burst = 20
    start_on(s, spooler)
    s.wait_settled()
    pdfs = dict(add_job(s, f"burst {i}") for i in range(burst))

    def finals(job_id):
        return [h for h in s.fake.job(job_id)["history"] if h["status"] in FINAL_STATUSES]

    s.wait("a third of the burst printed", lambda: len(s.queue.documents()) >= burst // 3)
    # The next job the back end starts waits: the job slots fill with jobs in the spooler, so no
    # `lp` runs while the spooler restarts (one would fail the job, as a user's `lp` fails).
    s.queue.set_mode("hold")

    def slots_waiting_on_the_spooler():
        phases = [e["phase"] for e in s.account.journal().values() if e["phase"]["phase"] != "done"]
        if len(phases) != MAX_CONCURRENT_JOBS or any(p["phase"] != "submitted" for p in phases):
            return False
        os_jobs = [p["os_job_id"] for p in phases]
        # None of them can end: one is held by the back end, the others wait behind it.
        return (not any(documents_of(s, j) for j in os_jobs)
                and any(j in s.queue.started_jobs() for j in os_jobs))
    s.wait("every job slot waiting on the spooler, one job held by the back end", slots_waiting_on_the_spooler)
    s.wait("the agent's job-event subscription", spooler.subscriptions)

    spooler.stop()
    # cupsd keeps its subscriptions over a clean restart; one that comes back without them (a
    # crash before it saved them) leaves the agent's subscription lost: it must make it again.
    saved = os.path.join(spooler.dir, "subscriptions.conf")
    if os.path.exists(saved):
        os.remove(saved)
    spooler.start()
    s.wait("the agent's job-event subscription made again",
           lambda: [x for x in spooler.subscriptions() if x.get("notify-pull-method") == "ippget"])
    s.queue.set_mode("ok")

    s.wait("every job of the burst final and reported",
           lambda: all(finals(j) and (s.account.phase(j) or {}).get("reported") for j in pdfs), 300)
    for job_id in pdfs:
        s.job_id = job_id
        s.assert_one_final("completed")
    printed = [s.queue.document_bytes(d) for d in s.queue.documents()]
    assert sorted(printed) == sorted(pdfs.values()), f"{len(printed)} documents for {burst} jobs\n{s.explain()}"
    assert s.queue.pending_jobs() == "", s.explain()
