"""The demo's start as `sudo scripts/demo.sh` from a desktop session leaves it: root for the print
queue, the agent as the user who called sudo, in that user's session (their bus with the tray
host on it, their runtime folder and home). Stock sudo keeps DISPLAY and XAUTHORITY but drops the
session bus, the runtime folder and WAYLAND_DISPLAY: the user's session is found from the caller's
environment, else from the runtime folder the login made (/run/user/<uid>)."""

import os
import secrets
import shutil
import subprocess
import tempfile

import pytest

from desktop_session import PYTHON, Desktop, agent_binary, build_dir, process_ended, read_line, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SESSION = os.path.join(ROOT, "scripts", "demo-user-session.sh")
SECURE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def real_uid(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Uid:")).split()[1])


def environment_of(pid: int) -> dict:
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [entry.decode(errors="replace").split("=", 1) for entry in f.read().split(b"\0") if b"=" in entry]
    return dict(pairs)


class DesktopUser:
    """A user of the machine with a desktop session of their own: an X server, their session bus
    with a tray host (StatusNotifierWatcher stand-in) on it, a runtime folder and a home; allowed
    to run one script as root through sudo, with the stock policy (env_reset)."""

    def __init__(self, runtime_in_run_user: bool):
        self.name = "kelvra-demo-" + secrets.token_hex(3)
        self.tmp = tempfile.mkdtemp(prefix="kelvra-demo-user-")
        os.chmod(self.tmp, 0o755)
        self.home = os.path.join(self.tmp, "home")
        subprocess.run(["useradd", "--no-create-home", "--home-dir", self.home, "--shell", "/bin/sh",
                        "--user-group", self.name], check=True, capture_output=True, timeout=120)
        self.uid, self.gid = int(self._id("-u")), int(self._id("-g"))
        self.runtime = f"/run/user/{self.uid}" if runtime_in_run_user else os.path.join(self.tmp, "runtime")
        self.sudoers = f"/etc/sudoers.d/{self.name}"
        self.desktop = Desktop()  # the X server; its own bus is root's, not the user's
        self.procs = []
        for folder in (self.home, self.runtime):
            os.makedirs(folder, mode=0o700, exist_ok=True)
            os.chown(folder, self.uid, self.gid)
        self.bus = "unix:path=" + os.path.join(self.runtime, "bus")
        # The user's session as their login left it.
        self.env = {"HOME": self.home, "USER": self.name, "LOGNAME": self.name, "PATH": "/usr/bin:/bin",
                    "DISPLAY": self.desktop.env["DISPLAY"], "DBUS_SESSION_BUS_ADDRESS": self.bus,
                    "XDG_RUNTIME_DIR": self.runtime, "LANG": "C.UTF-8"}
        bus = self.as_user(["dbus-daemon", "--session", "--nofork", "--address=" + self.bus, "--print-address=1"])
        read_line(bus)
        self.watcher = self.as_user([PYTHON, os.path.join(ROOT, "tests", "support", "tray_watcher.py")])
        assert read_line(self.watcher) == "ready"
        # What the demo sets before it starts the agent, in a script the user may run as root.
        self.demo_folder = os.path.join(self.tmp, "demo-run")
        for sub in ("data", "cache", "config"):
            os.makedirs(os.path.join(self.demo_folder, sub))
            os.chown(os.path.join(self.demo_folder, sub), self.uid, self.gid)
        self.script = os.path.join(self.tmp, "demo-start.sh")
        with open(self.script, "w") as f:
            f.write("#!/bin/bash\n"
                    f"export XDG_DATA_HOME={self.demo_folder}/data XDG_CACHE_HOME={self.demo_folder}/cache "
                    f"XDG_CONFIG_HOME={self.demo_folder}/config NO_COLOR=1 GDK_BACKEND=x11 "
                    f"ASAN_OPTIONS={self.desktop.env['ASAN_OPTIONS']} LSAN_OPTIONS={self.desktop.env['LSAN_OPTIONS']}\n"
                    f'exec {SESSION} "$@"\n')
        os.chmod(self.script, 0o755)
        with open(self.sudoers, "w") as f:
            f.write(f"{self.name} ALL=(root) NOPASSWD: {self.script}\n")
        os.chmod(self.sudoers, 0o440)
        subprocess.run(["visudo", "-c", "-f", self.sudoers], check=True, capture_output=True, timeout=60)

    def _id(self, flag):
        return subprocess.run(["id", flag, self.name], check=True, capture_output=True, text=True).stdout.strip()

    def as_user(self, args, **kw):
        proc = subprocess.Popen(["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", "--",
                                 "env", "-i", *[f"{k}={v}" for k, v in self.env.items()], *args],
                                stdout=subprocess.PIPE, stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(proc)
        return proc

    def through_sudo(self, *args):
        """The script run by the user through sudo."""
        return self.as_user(["sudo", "-n", self.script, *args], stderr=subprocess.STDOUT)

    def as_sudo_leaves_it(self, *args):
        """The script run as root with exactly what stock sudo leaves of the environment, started by
        a root process (nothing of the user's session to be found above it)."""
        env = {"DISPLAY": self.env["DISPLAY"], "HOME": "/root", "PATH": SECURE_PATH, "LOGNAME": "root",
               "USER": "root", "SHELL": "/bin/bash", "MAIL": "/var/mail/root", "TERM": "unknown",
               "SUDO_USER": self.name, "SUDO_UID": str(self.uid), "SUDO_GID": str(self.gid),
               "SUDO_COMMAND": self.script}
        proc = subprocess.Popen(["env", "-i", *[f"{k}={v}" for k, v in env.items()], self.script, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                subprocess.run(["pkill", "-TERM", "-P", str(proc.pid)], capture_output=True)
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        subprocess.run(["pkill", "-KILL", "-u", str(self.uid)], capture_output=True)
        self.desktop.close()
        for path in (self.sudoers,):
            if os.path.exists(path):
                os.remove(path)
        subprocess.run(["userdel", self.name], capture_output=True, timeout=120)
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


@pytest.fixture(params=["sudo from the session", "stock sudo's environment, runtime folder of the login"])
def user(request):
    if not os.path.exists(agent_binary()):
        pytest.skip("kelvra-agent was not built (KELVRA_DESKTOP off)")
    if os.geteuid() != 0 or shutil.which("sudo") is None:
        pytest.skip("needs root and Debian's sudo")
    u = DesktopUser(runtime_in_run_user=request.param != "sudo from the session")
    u.started = u.through_sudo if request.param == "sudo from the session" else u.as_sudo_leaves_it
    yield u
    u.close()


def test_the_demo_runs_the_agent_as_the_user_in_their_session_with_its_tray(user):
    running = user.started("running")
    assert running.wait(60) == 1, running.stdout.read()  # nothing of Kelvra on the user's bus yet

    start = user.started("run", agent_binary())
    registered = read_line(user.watcher, timeout=120)  # the item registered with the user's tray host
    [pid] = wait_for(lambda: [int(p) for p in subprocess.run(["pgrep", "-u", str(user.uid), "-x", "kelvra-agent"],
                                                             capture_output=True, text=True).stdout.split()],
                     what="the agent's process", explain=lambda: start.stdout.read1().decode(errors="replace"))
    assert registered.split()[0].startswith(":"), registered
    assert real_uid(pid) == user.uid
    env = environment_of(pid)
    assert (env["DBUS_SESSION_BUS_ADDRESS"], env["XDG_RUNTIME_DIR"], env["HOME"], env["USER"]) == \
        (user.bus, user.runtime, user.home, user.name), env
    assert env["XDG_DATA_HOME"] == os.path.join(user.demo_folder, "data")
    # The demo's "already running in this session" asks the user's bus.
    running = user.started("running")
    assert running.wait(60) == 0, running.stdout.read()
    wait_for(lambda: os.path.exists(os.path.join(user.demo_folder, "data", "Kelvra", "install_id")),
             what="the agent's data folder written")
    assert os.stat(os.path.join(user.demo_folder, "data", "Kelvra", "install_id")).st_uid == user.uid
    # The picture the tray host shows: a file in the user's runtime folder, the user's own.
    name, path = registered.split(" ", 1)
    picture = {}
    for prop in ("IconThemePath", "IconName"):
        asked = user.as_user(["gdbus", "call", "--session", "--dest", name, "--object-path", path, "--method",
                              "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop])
        picture[prop] = asked.communicate(timeout=60)[0].decode().split("'")[1]
    assert picture["IconThemePath"] == os.path.join(user.runtime, "kelvra-agent", "icons"), picture
    icon = os.path.join(picture["IconThemePath"], picture["IconName"] + ".png")
    assert os.stat(icon).st_uid == user.uid
    wait_for(lambda: user.desktop.window_state() == "viewable", what="the agent's window on the user's screen")
    shot = os.path.join(build_dir(), "desktop-demo-as-user.png")
    user.desktop.screenshot(shot)
    shutil.copy(icon, os.path.join(build_dir(), "desktop-demo-as-user-tray-icon.png"))

    os.kill(pid, 15)
    wait_for(lambda: process_ended(pid), what="the agent to quit")
    start.wait(60)
