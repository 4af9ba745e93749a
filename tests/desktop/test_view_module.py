"""The window when its view module cannot be loaded: a sentence in the user's language, read from
the window through the accessibility bus as a screen reader would, and the paths tried in the log."""

import json
import os
import shutil
import subprocess

import pytest

from desktop_session import PYTHON, agent_binary, build_dir, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = os.path.join(os.path.dirname(HERE), "support", "atspi_names.py")
SENTENCE_DE = "Das Kelvra-Fenster konnte nicht geöffnet werden. Installieren Sie Kelvra neu."


def accessible_names(desktop) -> list:
    done = subprocess.run([PYTHON, NAMES, "kelvra-agent"], env=desktop.env, capture_output=True, text=True,
                          timeout=60)
    return json.loads(done.stdout) if done.returncode == 0 and done.stdout.strip() else []


@pytest.mark.parametrize("module", [None, "kelvra-test-view-older.so"], ids=["missing", "other-version"])
def test_a_view_module_that_cannot_be_loaded_leaves_a_sentence_in_the_window(desktop, module):
    # The program copied alone (or with a module of another version) into a folder of its own.
    folder = os.path.join(desktop.tmp, "bin")
    os.makedirs(folder)
    program = os.path.join(folder, "kelvra-agent")
    shutil.copy2(agent_binary(), program)
    if module is not None:
        shutil.copy2(os.path.join(build_dir(), "agent", "shell-tests", module),
                     os.path.join(folder, "kelvra-agent-view.so"))
    agent = desktop.start_agent(binary=program, extra_env={"LANGUAGE": "de"})
    wait_for(lambda: desktop.window_state() == "viewable", timeout=60, what="the window shown",
             explain=lambda: desktop.log(agent))
    wait_for(lambda: any(n["role"] == "label" and n["name"] == SENTENCE_DE for n in accessible_names(desktop)),
             timeout=60, interval=0.5, what="the sentence in the window",
             explain=lambda: json.dumps(accessible_names(desktop)) + "\n" + desktop.log(agent))
    log = desktop.log(agent)
    assert "the window's view cannot be loaded" in log, log
    if module is None:
        assert os.path.join(folder, "kelvra-agent-view.so") in log, log
        assert os.path.join(desktop.tmp, "lib") in log, log  # the installed tree's folder, too
    else:
        assert "made for version 0.0.1, this agent is 0.2.3" in log, log
    assert agent.poll() is None, log
