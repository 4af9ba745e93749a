"""What the agent leaves in a user's home: its data folder, its spool folder and its login item,
each named in the README's list of files, and nothing else (its window's web view keeps no
website data)."""

import os
import re
import subprocess

from desktop_session import ROOT, process_ended, start_webdriver, wait_for

APP_ID = "com.dorvanek.kelvra.agent"
# Stores the agent shares with every program of the desktop, not its own: the Secret Service's
# keyring (started on the session bus at the first token lookup; the README names the agent's
# items in it) and Mesa's shader cache (every program that draws with OpenGL, here the page's
# web process).
SHARED = (os.path.join(".local", "share", "keyrings"), os.path.join(".cache", "mesa_shader_cache"))


def paths_under(folder: str) -> set[str]:
    found = set()
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(parent, name), folder))
    return found


def readme_files_section() -> str:
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    return text[text.index("\n## Files\n"):].split("\n## ", 2)[1]


def named_in(section: str, name: str) -> bool:
    """Whether `name` is listed in the README's section, where "<id>" stands for an account's id."""
    for listed in re.findall(r"`([^`]+)`", section):
        pattern = re.escape(listed.rstrip("/")).replace(re.escape("<id>"), r"[A-Za-z0-9-]+")
        if re.fullmatch(pattern, name):
            return True
    return False


def test_the_agent_and_its_window_write_only_in_the_folders_the_readme_names(desktop):
    desktop.write_config()
    desktop.add_stored_account("c-1", "device-token")
    home = desktop.env["HOME"]
    before = paths_under(home)
    desktop.start_tray_watcher()
    # The window shown with its page loaded and working, then the agent quits.
    driver = start_webdriver(desktop)
    driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                "window.shell.invoke('get_state', {}).then(done, done);")
    pid = int(subprocess.run(["pgrep", "-P", str(desktop.driver_proc.pid), "kelvra-agent"], capture_output=True,
                             text=True).stdout.split()[0])
    assert driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                       "window.shell.invoke('quit', {}).then(() => done(true), () => done(false));")
    wait_for(lambda: process_ended(pid), what="agent exit")

    data = os.path.join(".local", "share", "Kelvra")
    spool = os.path.join(".cache", "Kelvra")
    entry = os.path.join(".config", "autostart", APP_ID + ".desktop")
    made = sorted(paths_under(home) - before)
    own_parents = {os.path.join(".config", "autostart")}
    outside = [p for p in made
               if p not in own_parents and p != entry and not any(p == f or p.startswith(f + os.sep)
                                                                  for f in (data, spool) + SHARED)]
    assert outside == [], f"written outside the agent's folders: {outside}"
    assert entry in made

    # Every file of the data folder is one the README lists, so a user removing them by hand
    # misses none.
    section = readme_files_section()
    for folder in ("~/.local/share/Kelvra/", "~/.cache/Kelvra/", "~/.config/autostart/" + APP_ID + ".desktop"):
        assert f"`{folder}`" in section, section
    data_files = sorted(os.listdir(os.path.join(home, data)))
    unnamed = [name for name in data_files if not named_in(section, name)]
    assert unnamed == [], f"not in the README's list of files: {unnamed}"
