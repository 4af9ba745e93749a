"""A Secret Service that never answers does not stall the other accounts: while the removal of
one account waits for the keyring to delete its token (the agent gives the keyring 25 s), the
other account's engine keeps sending its heartbeats on time."""

import json
import os
import subprocess

from desktop_session import PYTHON, read_line, start_webdriver
from harness import HERE, Account, sanitize_id, wait_until

SILENT_SECRET_SERVICE = os.path.join(os.path.dirname(HERE), "support", "silent_secret_service.py")
HEARTBEAT_SECONDS = 20  # the shortest period the agent takes from the service
KEYRING_LIMIT = 25  # how long the agent waits for an answer of the Secret Service
# The service holds the unpair answer this long, so that the keyring call starts in the middle of
# a heartbeat period: a stalled runtime thread then misses the next heartbeat by far.
UNPAIR_DELAY_MS = 10_000
LATE = 7  # seconds a heartbeat may come after its time on a busy machine


def sent_by(request: dict, account) -> bool:
    bearer = "Bearer " + account.token
    return any(name.lower() == "authorization" and value == bearer for name, value in request["headers"])


def heartbeat_times(fake, account) -> list[float]:
    return [r["time"] for r in fake.requests(endpoint="/heartbeat") if sent_by(r, account)]


def stored_ids(data_dir: str) -> list[str]:
    with open(os.path.join(data_dir, "accounts.json")) as f:
        return [a["computer_id"] for a in json.load(f)]


def test_other_account_heartbeats_keep_their_cadence_while_the_keyring_hangs_an_unpair(scenario):
    s = scenario
    removed = s.account
    kept = Account(s.fake, s.desktop)
    for account in (removed, kept):
        s.fake.update_computer(account.id, heartbeat_seconds=HEARTBEAT_SECONDS)
    token_file = os.path.join(s.desktop.data_dir, ".device_token-" + sanitize_id(removed.id))
    calls = []  # what the silent keyring was asked: (time, call)

    def explain() -> str:
        try:
            with open(os.path.join(s.desktop.tmp, "driver.log"), "rb") as f:
                log = f.read().decode(errors="replace")[-6000:]
        except OSError:
            log = "(no log)"
        return (f"heartbeats of the kept account: {heartbeat_times(s.fake, kept)}\n"
                f"keyring calls: {calls}\nagent (through WebKitWebDriver):\n{log}")

    def wait(what, predicate, timeout):
        return wait_until(what, predicate, timeout, explain, interval=0.1)

    # The keyring refuses the reads at start, so the tokens come from their files (as the harness
    # stores them); it falls silent once both engines run.
    keyring = subprocess.Popen([PYTHON, SILENT_SECRET_SERVICE], env=s.desktop.env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
    s.desktop.procs.append(keyring)
    assert read_line(keyring, 30) == "ready"
    s.desktop.start_tray_watcher()
    driver = start_webdriver(s.desktop)
    wait("a heartbeat of each account", lambda: all(heartbeat_times(s.fake, a) for a in (removed, kept)), 120)
    keyring.stdin.write(b"silent\n")
    keyring.stdin.flush()
    assert read_line(keyring, 30) == "silent"
    s.fake.fault("/unpair", delay_ms=UNPAIR_DELAY_MS)

    # The removal starts right after a heartbeat of the kept account.
    before = len(heartbeat_times(s.fake, kept))
    wait("the kept account's next heartbeat", lambda: len(heartbeat_times(s.fake, kept)) > before,
         HEARTBEAT_SECONDS + 60)
    driver.execute_script("window.shell.invoke('unpair', { computerId: arguments[0] }).catch(() => {});", removed.id)
    start = heartbeat_times(s.fake, kept)[-1]

    try:
        asked_at, call = read_line(keyring, UNPAIR_DELAY_MS / 1000 + 60).split(" ", 1)
    except AssertionError:
        raise AssertionError(f"the removal never asked the keyring\n{explain()}")
    asked = float(asked_at)
    calls.append((asked, call))
    # The agent gives up on the keyring after its limit; the account is gone from the files then.
    wait("the removed account gone from the stored accounts and its token file",
         lambda: removed.id not in stored_ids(s.desktop.data_dir) and not os.path.exists(token_file),
         KEYRING_LIMIT + 60)
    assert kept.id in stored_ids(s.desktop.data_dir), explain()
    assert any(sent_by(r, removed) for r in s.fake.requests(endpoint="/unpair")), explain()
    # Seen past the end of the keyring's stall.
    wait("a heartbeat of the kept account after the keyring call was given up",
         lambda: any(t > asked + KEYRING_LIMIT for t in heartbeat_times(s.fake, kept)), HEARTBEAT_SECONDS + 60)

    times = [t for t in heartbeat_times(s.fake, kept) if t >= start]
    gaps = [later - earlier for earlier, later in zip(times, times[1:])]
    assert max(gaps) <= HEARTBEAT_SECONDS + LATE, f"gaps {gaps}\n{explain()}"
    assert any(asked < t < asked + KEYRING_LIMIT for t in times), f"no heartbeat while the keyring hung\n{explain()}"
