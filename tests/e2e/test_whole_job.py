"""Whole jobs through the real agent (started hidden on a stored account), the fake service and
the real CUPS spooler."""

import os
import uuid

from harness import make_pdf, sanitize_id


def queue_job(s):
    pdf = make_pdf(f"whole job {uuid.uuid4().hex[:8]}")
    s.job_id = s.account.add_job(s.queue, pdf)["id"]
    return pdf


def test_job_prints_byte_identical_and_is_reported_completed(scenario):
    s = scenario
    pdf = queue_job(s)

    s.start()
    s.wait_final()
    entry = s.wait_reported()
    assert entry == {"phase": "done", "status": "completed", "reported": True}
    os_job_id = s.account.entry(s.job_id)["detail"]["os_job_id"]
    s.assert_one_final("completed", {"os_job_id": os_job_id})
    assert s.statuses()[:3] == ["queued", "transferring", "sending"], s.explain()

    docs = s.wait("the document to land", s.queue.documents)
    assert docs == [f"{os_job_id}-1"], s.explain()
    assert s.queue.document_bytes(docs[0]) == pdf
    # The downloaded copy is gone once the spooler has its own.
    temp = os.path.join(s.account.spool_dir, sanitize_id(s.account.id))
    assert [n for n in os.listdir(temp) if n.endswith(".pdf")] == []


def test_cancel_from_the_service_while_printing(scenario):
    s = scenario
    fake = s.fake
    queue_job(s)
    s.queue.set_mode("hold")

    s.start()
    s.wait("the \"printing\" report", lambda: "printing" in s.statuses())
    s.wait_realtime_joined()
    os_job_id = s.account.phase(s.job_id)["os_job_id"]
    fake.cancel(s.job_id)

    final = s.wait_final()
    assert final["status"] == "cancelled", s.explain()
    assert final["detail"] == {"error_code": "cancelled_after_start", "os_job_id": os_job_id}
    s.wait_reported()
    assert s.queue.documents() == [], s.explain()
    s.wait("the spooler to let the job go", lambda: s.queue.pending_jobs() == "")


def test_job_the_printer_fails_is_reported_failed(scenario):
    s = scenario
    queue_job(s)
    s.queue.set_mode("fail")  # the back end fails; the queue aborts the job

    s.start()
    final = s.wait_final()
    assert final["status"] == "failed", s.explain()
    detail = final["detail"]
    os_job_id = s.account.entry(s.job_id)["detail"]["os_job_id"]
    assert detail["error_code"] == "printer_error" and detail["os_job_id"] == os_job_id, detail
    assert isinstance(detail["error_message"], str) and detail["error_message"], detail  # the spooler's reasons
    s.wait_reported()
    assert s.queue.documents() == []
