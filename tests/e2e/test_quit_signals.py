"""A logout (SIGTERM or SIGHUP) or Ctrl+C (SIGINT) ends the real agent the way its "quit" does:
every engine tells the service it goes offline, then the agent exits with code 0."""

import json
import signal
import subprocess

import pytest

from desktop_session import agent_binary


def offline_reports(s, since: int) -> list:
    return [json.loads(r["body"]) for r in s.fake.requests(endpoint="/offline", since=since) if r["body"]]


def send_and_wait_for_exit(s, signum: int) -> int:
    s.agent.proc.send_signal(signum)
    try:
        return s.agent.proc.wait(60)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"kelvra-agent did not end after {signal.Signals(signum).name}\n{s.explain()}")


SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


@pytest.mark.parametrize("signum", SIGNALS, ids=lambda n: signal.Signals(n).name)
def test_signal_ends_every_engine_politely(scenario, signum):
    s = scenario
    s.start()
    s.wait_realtime_joined(30)
    since = s.fake.requests()[-1]["seq"]
    code = send_and_wait_for_exit(s, signum)
    assert code == 0, s.explain()
    assert offline_reports(s, since) == [{"reason": "shutdown"}], s.explain()
    s.agent.proc = None


# While the engine is still starting (its session request held by the service) and while the
# window is open (a second launch shows it), the signal takes the same path.
@pytest.mark.parametrize("moment", ["engine starting", "window open"])
def test_signal_at_start_and_with_the_window_open(scenario, moment):
    s = scenario
    if moment == "engine starting":
        # Held far longer than the test takes, so the signal comes while the engine waits for
        # its session however slow the machine is (the quit does not wait for the answer).
        s.fake.fault("/session", delay_ms=30000)
        s.start()
    else:
        s.desktop.start_tray_watcher()
        s.start()
        s.wait_realtime_joined(30)
        second = subprocess.run([agent_binary()], env=s.desktop.env, capture_output=True, timeout=60)
        assert second.returncode == 0, second.stderr
        s.wait("the window shown by the second launch", lambda: s.desktop.window_state() == "viewable", 60)
    code = send_and_wait_for_exit(s, signal.SIGTERM)
    assert code == 0, s.explain()
    if moment == "engine starting":
        assert [r["status"] for r in s.fake.requests(endpoint="/session")] == [None], \
            "the session was answered before the signal\n" + s.explain()
    s.agent.proc = None
