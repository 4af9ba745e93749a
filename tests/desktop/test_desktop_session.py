"""The private desktop the other tests run the agent in."""

from desktop_session import Desktop


def test_the_agent_stays_on_the_accessibility_bus_whatever_the_test_process_was_told(monkeypatch):
    # The page's tests set NO_AT_BRIDGE for their browser; run in the same process, every reading
    # of the agent's windows on the accessibility bus would wait in vain.
    monkeypatch.setenv("NO_AT_BRIDGE", "1")
    desktop = Desktop()
    try:
        assert "NO_AT_BRIDGE" not in desktop.env
    finally:
        desktop.close()
