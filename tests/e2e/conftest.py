import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fake_service"))

from fake_service import FakeService  # noqa: E402
from harness import Desktop, Scenario, cups_available  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "long_wait: waits out a real outage of a minute or more")


def pytest_collection_modifyitems(items):
    # The long waits start first (--dist loadgroup hands the units out in this order), each on a
    # worker of its own when there are enough; the shorter tests then even out the workers' ends.
    items.sort(key=lambda item: item.get_closest_marker("long_wait") is None)


@pytest.fixture(scope="session")
def fake_service_process():
    # --exit-with-parent: a crashed test run leaves no server behind.
    service = FakeService(extra_args=["--exit-with-parent"]).start()
    yield service
    service.stop()


@pytest.fixture(scope="session")
def cups_rig():
    why = cups_available()
    if why is not None:
        pytest.fail(why)


@pytest.fixture
def desktop():
    """A private desktop session (X server, session bus, home folder) for the agent."""
    d = Desktop()
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def scenario(fake_service_process, cups_rig, desktop):
    """A fresh service state, an account stored in the desktop's data folder, a rig queue of
    its own, and the agent, which is killed when the test ends."""
    fake_service_process.reset()
    s = Scenario(fake_service_process, desktop)
    try:
        yield s
    finally:
        s.close()
