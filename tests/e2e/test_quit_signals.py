"""A logout (SIGTERM or SIGHUP) or Ctrl+C (SIGINT) ends the real agent the way its "quit" does:
every engine tells the service it goes offline, then the agent exits with code 0. With the
spooler frozen the quit does not wait for the stuck spooler tool, and a second signal ends the
agent at once."""

import json
import os
import shutil
import signal
import subprocess

import pytest

from desktop_session import agent_binary, process_ended
from harness import LP_WRAPPER_DIR, make_pdf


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


def with_a_frozen_spooler(s, tmp_path) -> list[int]:
    """The agent started with a job whose `lp` never answers, as with a frozen scheduler (the
    agent kills it only at its time limit, fifteen minutes); gives the stuck lp's process ids."""
    real_lp = shutil.which("lp")
    assert real_lp, "lp is not installed"
    mark = tmp_path / "lp-hangs"
    s.job_id = s.account.add_job(s.queue, make_pdf("frozen spooler"))["id"]
    s.start({"PATH": LP_WRAPPER_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "KELVRA_E2E_REAL_LP": real_lp,
             "KELVRA_E2E_LP_MARK": str(mark), "KELVRA_E2E_LP_LINGER": "hang-once"})
    pids = s.wait("the lp to hang", lambda: mark.exists() and mark.read_text().split())
    s.wait_phase("submitting")
    return [int(pid) for pid in pids]


def end_stuck_lp(pids: list[int]) -> None:
    try:
        os.killpg(pids[0], signal.SIGKILL)  # the lp leads a process group of its own
    except ProcessLookupError:
        pass


def test_a_quit_with_the_spooler_frozen_leaves_without_the_stuck_spooler_tool(scenario, tmp_path):
    s = scenario
    lp = with_a_frozen_spooler(s, tmp_path)
    try:
        since = s.fake.requests()[-1]["seq"]
        code = send_and_wait_for_exit(s, signal.SIGTERM)
        assert code == 0, s.explain()
        assert offline_reports(s, since) == [{"reason": "shutdown"}], s.explain()
        # The agent left while the lp still hung: it did not wait out the lp's time limit.
        assert not any(process_ended(pid) for pid in lp), s.explain()
        assert "leaving without it" in s.agent.output(), s.explain()
        s.agent.proc = None
    finally:
        end_stuck_lp(lp)


# Whatever the first quit waits for, a second quit signal ends the agent at once, as that signal
# ends a program (the journal is written atomically: nothing is lost).
@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGINT),
                                           (signal.SIGHUP, signal.SIGHUP), (signal.SIGTERM, signal.SIGINT)],
                         ids=lambda n: signal.Signals(n).name)
def test_a_second_signal_ends_the_agent_at_once(scenario, tmp_path, first, second):
    s = scenario
    lp = with_a_frozen_spooler(s, tmp_path)
    try:
        s.agent.proc.send_signal(first)
        # The first is taken (two signals sent together are one); the quit then waits seconds
        # for the stuck lp, well after this.
        s.wait("the agent to take the first signal", lambda: "asked to end by a signal" in s.agent.output())
        s.agent.proc.send_signal(second)
        try:
            code = s.agent.proc.wait(60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"kelvra-agent did not end after a second signal\n{s.explain()}")
        assert code == -second, s.explain()
        assert "leaving without it" not in s.agent.output(), s.explain()
        s.agent.proc = None
    finally:
        end_stuck_lp(lp)
