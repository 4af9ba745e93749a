"""A stored device token that cannot go in a request header (a line break inside): the real
agent sends nothing with it and says so once in its log, naming the account and the file the
token came from, never the token itself."""

import os

from harness import sanitize_id


def test_token_with_a_line_break_is_reported_once_and_never_sent(scenario):
    s = scenario
    account = s.account
    path = os.path.join(account.data_dir, ".device_token-" + sanitize_id(account.id))
    secret_half, other_half = "Zq7secretHALF", "Xw9otherHALF"
    with open(path, "w") as f:
        f.write(f"{secret_half}\n{other_half}")  # trimmed at both ends only: the break stays inside

    s.agent.start()
    proc = s.agent.proc

    def error_lines():
        return [line for line in s.desktop.log(proc).splitlines() if "ERROR" in line]

    lines = s.wait("the agent to log the unusable token", error_lines, 60)
    # The account's engine task has given up by now: anything it would send has been sent.
    assert s.agent.alive(), s.explain()
    assert len(lines) == 1, s.explain()
    assert account.id in lines[0] and path in lines[0] and "line break" in lines[0], lines[0]
    log = s.desktop.log(proc)
    assert secret_half not in log and other_half not in log, s.explain()
    assert s.fake.requests(endpoint="/session") == [], s.explain()
    assert s.fake.requests(endpoint="/heartbeat") == [], s.explain()
