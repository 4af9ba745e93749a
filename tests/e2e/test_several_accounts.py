"""Several accounts side by side in one agent: each stored account runs its own real engine,
journal and temporary folder against the fake service, printing through the real spooler."""

import os
import stat
import uuid

from harness import Account, make_pdf, sanitize_id


def test_two_stored_accounts_print_side_by_side(scenario):
    s = scenario
    first = s.account
    second = Account(s.fake, s.desktop)  # stored beside the first: one agent runs both

    jobs = {}
    for account in (first, second):
        pdf = make_pdf(f"account {account.id} {uuid.uuid4().hex[:8]}")
        jobs[account.id] = (account, account.add_job(s.queue, pdf)["id"], pdf)

    s.start()
    for account, job_id, _ in jobs.values():
        s.job_id = job_id
        final = s.wait_final()
        assert final["status"] == "completed", s.explain()
        s.wait(f"journal of {account.id} reported",
               lambda: (account.phase(job_id) or {}).get("reported") is True)
        # Each account has its own journal: the other account's job is not in it.
        other = next(j for a, j, _ in jobs.values() if a is not account)
        assert account.entry(other) is None, s.explain()
        temp = os.path.join(account.spool_dir, sanitize_id(account.id))
        assert stat.S_IMODE(os.stat(temp).st_mode) == 0o700

    printed = sorted(s.queue.document_bytes(d) for d in s.wait("both documents", lambda: len(s.queue.documents()) == 2
                                                                and s.queue.documents()))
    assert printed == sorted(pdf for _, _, pdf in jobs.values()), s.explain()
