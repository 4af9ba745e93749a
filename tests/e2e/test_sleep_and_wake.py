"""Sleep and wake as logind announces them (a dbusmock stand-in on a system bus of its own), with
the real agent, the fake service and the real CUPS spooler.

Before sleep the agent holds logind's "delay" inhibitor until the service has its offline
report, so the phone app does not send jobs to a computer that has gone to sleep. While asleep
the agent does not run and its realtime connection dies; after wake it joins its channel again
and prints what was sent meanwhile.
"""

import json
import uuid

from desktop_session import TrayMenu
from harness import make_pdf

# The service answers the offline report this late: a sleep delay let go when the report was
# merely sent, not answered, shows in the order of the two times.
OFFLINE_ANSWER_DELAY = 0.5
# The agent's own limit on holding the system (engine_commands.hpp kSleepDelayLimit): the delay
# must be let go by the agent's report, well before that limit would let it go.
SLEEP_DELAY_LIMIT = 3.0
HELD = [("sleep:shutdown", "Kelvra", "delay")]


def joined_connections(s) -> list[int]:
    topic = "realtime:" + s.account.computer["realtime"]["topic"]
    return [c["id"] for c in s.fake.realtime()["connections"] if topic in c["topics"] and not c["closed"]]


def test_sleep_reports_offline_before_letting_go_and_wake_rejoins_and_prints(scenario):
    s = scenario
    d, fake = s.desktop, s.fake
    d.start_logind()
    d.start_tray_watcher()
    s.start()
    s.wait_realtime_joined()
    s.wait_settled()
    s.wait("the agent to hold a sleep delay", lambda: d.inhibitors() == HELD)
    before = max(joined_connections(s))

    fake.fault("/offline", delay_ms=int(OFFLINE_ANSWER_DELAY * 1000))
    d.emit_prepare_for_sleep(True)
    released = s.wait("the sleep delay to be let go", d.released_inhibitors)
    offline = fake.requests(endpoint="/offline")
    assert [json.loads(r["body"]) for r in offline] == [{"reason": "sleep"}], s.explain()
    released_at = released[0]["released_at"]
    assert released_at >= offline[0]["time"] + OFFLINE_ANSWER_DELAY, (
        f"the sleep delay was let go {released_at - offline[0]['time']:.3f} s after the offline report reached "
        f"the service, before its answer\n{s.explain()}")
    # Measured from the report's arrival, not from the announcement: on a loaded machine the agent
    # may take a while to hear of the sleep and to send its report, which says nothing about what
    # let the delay go.
    assert released_at - offline[0]["time"] < SLEEP_DELAY_LIMIT - 0.5, (
        f"the sleep delay was let go only {released_at - offline[0]['time']:.3f} s after the offline report "
        f"reached the service\n{s.explain()}")
    assert not fake.computer(s.account.id)["online"]

    # Asleep: the agent does not run, the network drops its realtime connection, and a job is
    # sent that no broadcast can announce to it.
    s.agent.freeze()
    try:
        fake.ws_send("close", computer_id=s.account.id)
        s.wait("the realtime connection to close", lambda: not joined_connections(s))
        pdf = make_pdf(f"sent while asleep {uuid.uuid4().hex[:8]}")
        s.job_id = s.account.add_job(s.queue, pdf)["id"]
    finally:
        s.agent.thaw()
    d.emit_prepare_for_sleep(False)

    s.wait("the realtime channel to be joined again", lambda: [c for c in joined_connections(s) if c > before])
    s.wait_final()
    s.wait_reported()
    s.assert_one_final("completed")
    docs = s.wait("the document to land", s.queue.documents)
    assert [s.queue.document_bytes(n) for n in docs] == [pdf], s.explain()
    s.wait("the agent to hold a sleep delay again for the next sleep", lambda: d.inhibitors() == HELD)

    # Quit with an engine running: it stops after its offline report, the agent exits 0 and the
    # sanitizers say nothing.
    menu = TrayMenu(d)
    quit_item = next(i for i, _, label, _ in menu.items() if label == "Quit Kelvra")
    menu.click(quit_item)
    assert s.agent.proc.wait(120) == 0, s.explain()
    log = s.agent.output()
    assert "Sanitizer" not in log and "leak" not in log, log
    assert fake.computer(s.account.id)["offline_reasons"] == ["sleep", "shutdown"], s.explain()
