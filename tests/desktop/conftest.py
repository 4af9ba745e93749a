"""The desktop agent under Xvfb, with a private D-Bus session, HOME and XDG folders per test."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
# The end-to-end pieces: the fake service, the CUPS rig's queues, the paired agent.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_service"))

from desktop_session import Desktop, agent_binary, wait_for  # noqa: E402,F401
from fake_service import FakeService  # noqa: E402
from day_session import tls_files  # noqa: E402
from harness import Scenario, cups_available  # noqa: E402


@pytest.fixture
def desktop():
    if not os.path.exists(agent_binary()):
        pytest.skip("kelvra-agent was not built (KELVRA_DESKTOP off)")
    d = Desktop()
    yield d
    d.close()


@pytest.fixture(scope="session")
def fake_service_process():
    """The fake service over HTTPS, as the agent counts only an https:// service as set up."""
    cert, key = tls_files()
    if not os.path.exists(cert):
        pytest.skip("this build trusts no local service: configure it with -DKELVRA_E2E_ROOT=ON (./test.sh does)")
    # --exit-with-parent: a crashed test run leaves no server behind.
    service = FakeService(tls_files=(cert, key), extra_args=["--exit-with-parent"]).start()
    yield service
    service.stop()


@pytest.fixture
def printing(fake_service_process, desktop):
    """An account paired at the fake service and stored in the desktop, a rig queue of its own
    on the machine's CUPS spooler, and the agent (killed when the test ends)."""
    why = cups_available()
    if why is not None:
        pytest.fail(why)
    fake_service_process.reset()
    s = Scenario(fake_service_process, desktop)
    try:
        yield s
    finally:
        s.close()
