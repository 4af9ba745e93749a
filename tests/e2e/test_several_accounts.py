"""Several accounts side by side in one agent: each stored account runs its own real engine,
journal and temporary folder against the fake service, printing through the real spooler."""

import json
import os
import stat
import uuid

from harness import Account, Runner, make_pdf, sanitize_id


def store_accounts(data_dir, accounts):
    """accounts.json and one token file per account, as a pairing leaves them."""
    records = [{"computer_id": a.id, "computer_name": a.computer.get("name", "PC"),
                "realtime": {k: a.computer["realtime"][k] for k in ("url", "key", "topic")},
                "account_email": None} for a in accounts]
    with open(os.path.join(data_dir, "accounts.json"), "w") as f:
        json.dump(records, f, indent=2)
    for a in accounts:
        path = os.path.join(data_dir, ".device_token-" + sanitize_id(a.id))
        with open(path, "w") as f:
            f.write(a.token)
        os.chmod(path, 0o600)


def test_two_stored_accounts_print_side_by_side(scenario):
    s = scenario
    first = s.account
    second = Account(s.fake, s.root)  # same data and spool folders: one agent
    store_accounts(first.data_dir, [first, second])
    s.runner = Runner(first, s.root, stored_accounts=True)

    jobs = {}
    for account in (first, second):
        pdf = make_pdf(f"account {account.id} {uuid.uuid4().hex[:8]}")
        jobs[account.id] = (account, account.add_job(s.queue, pdf)["id"], pdf)

    s.runner.start()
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
