"""A desktop without a tray host (no StatusNotifierWatcher on the bus, as a stock GNOME session):
the indicator falls back to a GTK status icon, whose icon follows the agent's state, and the hidden
agent is reached by starting it again or by activating its application id, as the applications menu
does."""

import os
import signal
import subprocess
import uuid
from typing import Optional

from desktop_session import build_dir, wait_for
from harness import make_pdf
from x_display import open_display

APP_ID = "com.dorvanek.kelvra.agent"
SANITIZER_FAULTS = ("AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def bus_name_owned(desktop) -> bool:
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", APP_ID],
                         capture_output=True, text=True, env=desktop.env, timeout=10)
    return "true" in out.stdout


def activate(desktop) -> None:
    """What a desktop's menu does for a D-Bus activatable entry: Activate on the application id."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/" + APP_ID.replace(".", "/"),
                          "--method", "org.freedesktop.Application.Activate", "{}"],
                         capture_output=True, text=True, env=desktop.env, timeout=30)
    assert out.returncode == 0, out.stderr


def guarded(desktop) -> dict:
    """The agent's environment with the icon theme's search path ending right before an unreadable
    page (tests/support/search_path_guard.cpp): a read past the end of it faults at every start,
    not in one start out of several."""
    guard = os.path.join(build_dir(), "tests", "support", "kelvra-search-path-guard.so")
    assert os.path.exists(guard), f"{guard} was not built"
    # Preloaded ahead of the sanitizer runtime, which would otherwise refuse to start.
    return {"LD_PRELOAD": guard, "ASAN_OPTIONS": desktop.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}


def no_fault(desktop, proc) -> bool:
    log = desktop.log(proc)
    assert proc.poll() is None and not any(f in log for f in SANITIZER_FAULTS), log[-4000:]
    return True


def test_a_hidden_agent_without_a_tray_host_is_reached_by_the_menu_and_by_a_second_start(desktop):
    desktop.write_config()  # the service is unreachable: the account's state and icon keep changing
    desktop.add_stored_account("c-1", "device-token")
    # Several starts: the status icon's fault showed on about one start in four.
    for attempt in range(4):
        agent = desktop.start_agent("--hidden", log_name=f"agent-{attempt}", extra_env=guarded(desktop))
        wait_for(lambda: bus_name_owned(desktop), timeout=60, what="the agent on the bus",
                 explain=lambda: desktop.log(agent))
        assert desktop.window_state() == "none"
        activate(desktop)
        wait_for(lambda: desktop.window_state() == "viewable", timeout=60, what="window shown by activation")
        desktop.close_window_until_hidden()
        second = desktop.start_agent(log_name=f"second-{attempt}", extra_env=guarded(desktop))
        assert second.wait(60) == 0, desktop.log(second)
        wait_for(lambda: desktop.window_state() == "viewable", timeout=60, what="window shown by a second start")
        no_fault(desktop, agent)
        agent.terminate()
        agent.wait(30)
        wait_for(lambda: not bus_name_owned(desktop), timeout=30, what="the agent gone from the bus")
        log = desktop.log(agent)
        assert not any(f in log for f in SANITIZER_FAULTS), log[-4000:]


def status_icon_title(desktop, pid: int) -> Optional[str]:
    """The title of the agent's status icon as an XEmbed system tray reads it: the top-level window
    of process `pid` that offers itself for embedding. None while there is no such window."""
    from Xlib import X, error
    d = open_display(desktop.env["DISPLAY"])
    try:
        embeddable, owner = d.intern_atom("_XEMBED_INFO"), d.intern_atom("_NET_WM_PID")
        name, utf8 = d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING")
        for window in d.screen().root.query_tree().children:
            try:
                if window.get_full_property(embeddable, X.AnyPropertyType) is None:
                    continue
                pid_of = window.get_full_property(owner, X.AnyPropertyType)
                if pid_of is None or pid_of.value[0] != pid:
                    continue
                title = window.get_full_property(name, utf8)
                return title.value.decode() if title is not None else None
            except error.BadWindow:  # gone between the listing and the reading
                continue
        return None
    finally:
        d.close()


CONNECTING = "Kelvra – Connecting…"
# Other queues of the machine's spooler may be stopped: then a printer needs attention.
READY = ("Kelvra – Ready · ", "Kelvra – A printer needs attention")


def wait_for_title(s, what: str, shown) -> None:
    """Until the agent's status icon has a title for which `shown` is true; the agent must live."""
    seen = [None]

    def check():
        if s.agent.proc.poll() is not None:
            raise AssertionError(f"kelvra-agent exited ({s.agent.proc.returncode}) while waiting for the status "
                                 f"icon {what}\n{s.explain()}")
        seen[0] = status_icon_title(s.desktop, s.agent.proc.pid)
        return seen[0] is not None and shown(seen[0])
    wait_for(check, timeout=120, what=f"the status icon {what}",
             explain=lambda: f"last status icon title: {seen[0]!r}\n{s.explain()}")


def test_status_icon_changes_with_the_connection_and_a_job_in_the_sanitizer_build(printing):
    """The sanitizer build's agent with no tray host, through its icon changes: connecting with a
    failed heartbeat (the warning picture), connected (the normal one), printing a held job and back;
    then ended as a logout ends it. Start after start, as the status icon's read past the end of the
    search path once faulted on about one start in four; with the path guarded it faults at once."""
    s = printing
    for attempt in range(4):
        # Until the test has seen "Connecting", the service refuses the realtime channel and
        # fails the heartbeat: the agent shows its warning picture.
        s.fake.fault("realtime", status=503, count=100000)
        s.fake.fault("/heartbeat", status=503, count=100000)
        s.queue.set_mode("hold")
        s.start(extra_env={"LANGUAGE": "en", **guarded(s.desktop)})
        wait_for_title(s, "to say it connects", lambda title: title == CONNECTING)
        s.wait("a heartbeat refused", lambda: any(r["status"] == 503 for r in s.fake.requests(endpoint="/heartbeat")))
        s.fake.clear_faults()
        s.wait_realtime_joined()
        wait_for_title(s, "to say it is ready", lambda title: title.startswith(READY))

        s.job_id = s.account.add_job(s.queue, make_pdf(f"no tray host {attempt} {uuid.uuid4().hex[:8]}"))["id"]
        s.wait_phase("submitted")
        wait_for_title(s, "to show the job printing",
                       lambda title: title.startswith("Kelvra – Printing · ") and s.queue.name in title)
        s.queue.set_mode("ok")
        s.wait_reported()
        s.assert_one_final("completed")
        wait_for_title(s, "to say it is ready again", lambda title: title.startswith(READY))

        no_fault(s.desktop, s.agent.proc)
        s.agent.proc.send_signal(signal.SIGTERM)  # as a logout ends it
        try:
            code = s.agent.proc.wait(60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the agent did not end after SIGTERM\n{s.explain()}")
        log = s.desktop.log(s.agent.proc)
        assert code == 0 and not any(f in log for f in SANITIZER_FAULTS), s.explain()
        s.agent.proc = None
