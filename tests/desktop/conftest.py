"""The desktop agent under Xvfb, with a private D-Bus session, HOME and XDG folders per test."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from desktop_session import Desktop, agent_binary, wait_for  # noqa: E402,F401


@pytest.fixture
def desktop():
    if not os.path.exists(agent_binary()):
        pytest.skip("kelvra-agent was not built (KELVRA_DESKTOP off)")
    d = Desktop()
    yield d
    d.close()
