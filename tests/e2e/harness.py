"""Pieces of the end-to-end tests: the agent in its private desktop, the CUPS rig's queues,
the account's journal file, and waits with failure reports.

The real kelvra-agent runs in a private desktop session (tests/support/desktop_session.py)
against the fake service and the machine's CUPS spooler, whose rig queues record every
document they are sent.
"""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse
import uuid
from typing import Any, Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RIG = os.path.join(REPO, "scripts", "cups-rig", "rig.sh")
LP_WRAPPER_DIR = os.path.join(HERE, "lp_wrapper")

sys.path.insert(0, os.path.join(REPO, "tests", "fake_service"))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import state as service_state  # noqa: E402  (the fake service's document maker)
from desktop_session import Desktop, agent_binary, wait_for  # noqa: E402

FINAL_STATUSES = ("completed", "failed", "cancelled", "uncertain")


def sanitize_id(text: str) -> str:
    """The agent's rule for ids in file names: ASCII letters, digits and "-" only."""
    return "".join(c for c in text if c.isascii() and (c.isalnum() or c == "-"))


def wait_until(what: str, predicate: Callable[[], Any], timeout: float, explain: Callable[[], str] = lambda: "",
               interval: float = 0.05) -> Any:
    return wait_for(predicate, timeout, interval, what, explain)


# ---- the CUPS rig -------------------------------------------------------------------------


def cups_env(cups_server: Optional[str] = None) -> dict:
    """The environment of a CUPS tool: the machine's spooler, or the one at `cups_server`."""
    env = {**os.environ, "LC_ALL": "C", "LANG": "C"}
    if cups_server is not None:
        env["CUPS_SERVER"] = cups_server
    return env


def rig(*args: str, cups_server: Optional[str] = None) -> str:
    done = subprocess.run([RIG, *args], capture_output=True, text=True, timeout=120, env=cups_env(cups_server))
    if done.returncode != 0:
        raise RuntimeError(f"rig.sh {' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


class Queue:
    """One rig queue of this test, on the machine's spooler or on the one at `cups_server`; its
    documents land in `out_dir`."""

    PREFIX = "kelvra-e2e-"

    def __init__(self, cups_server: Optional[str] = None) -> None:
        self.cups_server = cups_server
        self.name = self.PREFIX + uuid.uuid4().hex[:12]
        rig("add-queue", self.name, cups_server=cups_server)
        self.out_dir = rig("out-dir", self.name).strip()

    def set_mode(self, *mode: str) -> None:
        rig("set-mode", self.name, *mode, cups_server=self.cups_server)

    def documents(self) -> list[str]:
        """The documents the back end finished writing, oldest spooler job first."""
        try:
            names = os.listdir(self.out_dir)
        except FileNotFoundError:
            return []
        docs = [n for n in names if re.fullmatch(r"\d+-\d+", n)]
        return sorted(docs, key=lambda n: tuple(int(p) for p in n.split("-")))

    def started_jobs(self) -> list[str]:
        """Spooler job ids whose back end began (held ones included)."""
        try:
            names = os.listdir(self.out_dir)
        except FileNotFoundError:
            return []
        return sorted(n[: -len(".started")] for n in names if re.fullmatch(r"\d+\.started", n))

    def document_bytes(self, name: str) -> bytes:
        with open(os.path.join(self.out_dir, name), "rb") as f:
            return f.read()

    def pending_jobs(self) -> str:
        """The spooler's not-completed jobs of this queue (lpstat's lines; empty when none)."""
        done = subprocess.run(["lpstat", "-W", "not-completed", "-o", self.name], capture_output=True, text=True,
                              timeout=120, env=cups_env(self.cups_server))
        return done.stdout.strip()

    def remove(self) -> None:
        rig("reset", self.name, cups_server=self.cups_server)
        shutil.rmtree(self.out_dir, ignore_errors=True)  # also when its spooler is gone


class PrivateSpooler:
    """A cupsd of the test's own, on a local socket in a folder of its own (`rig.sh
    local-start`), for tests that stop, restart or freeze the spooler: the machine's cupsd serves
    every other test. The agent reaches it through CUPS_SERVER, as its spooler tools do."""

    def __init__(self) -> None:
        # Short: a local socket's path has room for about a hundred bytes.
        self.dir = tempfile.mkdtemp(prefix="kelvra-cups-")
        self.socket = os.path.join(self.dir, "cups.sock")
        self.frozen = False
        self.start()

    def start(self) -> None:
        rig("local-start", self.dir)

    def stop(self) -> None:
        self.thaw()
        rig("local-stop", self.dir)

    def pid(self) -> int:
        with open(os.path.join(self.dir, "state", "cupsd.pid")) as f:
            return int(f.read().strip())

    def freeze(self) -> None:
        """Stops the scheduler as a hung one: its socket still takes connections, nothing answers."""
        os.kill(self.pid(), signal.SIGSTOP)
        self.frozen = True

    def thaw(self) -> None:
        if self.frozen:
            os.kill(self.pid(), signal.SIGCONT)
            self.frozen = False

    def queue(self) -> Queue:
        return Queue(cups_server=self.socket)

    def lp(self, queue: Queue, data: bytes) -> str:
        """Sends `data` to `queue` as a user's own `lp` does; the spooler's job id."""
        done = subprocess.run(["lp", "-d", queue.name, "-o", "raw"], input=data, capture_output=True, timeout=120,
                              env=cups_env(self.socket))
        assert done.returncode == 0, done.stderr
        match = re.search(rb"request id is \S+-(\d+) ", done.stdout)
        assert match, done.stdout
        return match.group(1).decode()

    def ipp(self, operation: str, *attributes: str, statuses=("successful-ok",)) -> list[dict]:
        """One IPP request with `ipptool`, answered with one of `statuses`; the groups of the
        answer, each a dict of attribute name to its value as ipptool shows it."""
        test = "\n".join(["{", f"OPERATION {operation}", "GROUP operation-attributes-tag",
                           "ATTR charset attributes-charset utf-8",
                           "ATTR naturalLanguage attributes-natural-language en",
                           "ATTR uri printer-uri $uri", "ATTR name requesting-user-name root", *attributes,
                           *(f"STATUS {status}" for status in statuses), "}", ""])
        path = os.path.join(self.dir, f"{operation}.test")
        with open(path, "w") as f:
            f.write(test)
        uri = "ipp://" + urllib.parse.quote(self.socket, safe="") + "/"
        done = subprocess.run(["ipptool", "-tv", uri, path], capture_output=True, text=True, timeout=120,
                              env=cups_env(self.socket))
        assert done.returncode == 0, f"ipptool {operation}: {done.stdout}{done.stderr}"
        # The answer's attributes follow "RECEIVED", one a line; ipptool marks no groups, so a
        # name seen again begins the next group.
        groups: list[dict] = [{}]
        for line in done.stdout.split("RECEIVED", 1)[-1].splitlines():
            m = re.match(r"\s+(\S+) \([^)]*\) = (.*)$", line)
            if m:
                if m.group(1) in groups[-1]:
                    groups.append({})
                groups[-1][m.group(1)] = m.group(2)
        return groups

    def job_state(self, job_id: str) -> str:
        """The spooler's word for the job's state: "pending", "processing", "canceled"..."""
        groups = self.ipp("Get-Job-Attributes", f"ATTR integer job-id {int(job_id)}",
                          "ATTR keyword requested-attributes job-state")
        return next(g["job-state"] for g in groups if "job-state" in g)

    def subscriptions(self) -> list[dict]:
        """Every subscription the spooler holds, whoever made it."""
        groups = self.ipp("Get-Subscriptions", "ATTR boolean my-subscriptions false",
                          statuses=("successful-ok", "client-error-not-found"))
        return [g for g in groups if "notify-subscription-id" in g]

    def close(self) -> None:
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def cups_available() -> Optional[str]:
    """None when the rig can be used, else why not."""
    if os.geteuid() != 0:
        return "the CUPS rig needs root"
    if shutil.which("lpadmin") is None:
        return "CUPS is not installed (scripts/install-deps.sh)"
    try:
        rig("start")
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        return f"the CUPS rig does not start: {e}"
    return None


# ---- a small PDF ----------------------------------------------------------------------------


def make_pdf(text: str) -> bytes:
    """A valid one-page PDF showing `text` (ASCII), different for every text."""
    return service_state.make_pdf(None, text)


# ---- the agent ---------------------------------------------------------------------------


class Account:
    """A computer paired with an account at the fake service and stored in the desktop's data
    folder (accounts.json and its token file), as a pairing leaves it."""

    def __init__(self, fake, desktop: Desktop) -> None:
        self.fake = fake
        email = f"e2e-{uuid.uuid4().hex[:8]}@example.test"
        fake.add_account(email)
        self.computer = desktop.pair_with(fake, email)
        self.id = self.computer["id"]
        self.token = self.computer["device_token"]
        self.data_dir = desktop.data_dir
        self.spool_dir = desktop.spool_dir

    @property
    def journal_file(self) -> str:
        return os.path.join(self.data_dir, f"journal-{sanitize_id(self.id)}.json")

    def journal(self) -> dict:
        try:
            with open(self.journal_file, "rb") as f:
                return json.loads(f.read() or b"{}")
        except FileNotFoundError:
            return {}

    def entry(self, job_id: str) -> Optional[dict]:
        return self.journal().get(job_id)

    def phase(self, job_id: str) -> Optional[dict]:
        entry = self.entry(job_id)
        return entry["phase"] if entry else None

    def add_job(self, queue: Queue, pdf: bytes, **params) -> dict:
        return self.fake.add_job(self.id, content_b64=base64.b64encode(pdf).decode(), printer=queue.name,
                                 title="e2e", **params)


class Agent:
    """The real kelvra-agent in the desktop, started as the login item starts it ("--hidden")
    on the accounts stored there; `start` again after `kill` resumes it."""

    def __init__(self, desktop: Desktop, binary: Optional[str] = None) -> None:
        self.desktop = desktop
        self.binary = binary or agent_binary()
        self.proc: Optional[subprocess.Popen] = None
        self.runs: list[subprocess.Popen] = []

    def start(self, extra_env: Optional[dict] = None) -> None:
        assert self.proc is None, "agent already running"
        if not os.access(self.binary, os.X_OK):
            raise AssertionError(f"kelvra-agent not built at {self.binary} (set KELVRA_BUILD_DIR)")
        self.proc = self.desktop.start_agent("--hidden", log_name=f"agent-{len(self.runs) + 1}",
                                             extra_env=extra_env, binary=self.binary, own_group=True)
        self.runs.append(self.proc)

    def kill(self) -> None:
        """Ends the agent abruptly: SIGKILL to it and what it started (its process group)."""
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(60)
        self.proc = None

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def freeze(self) -> None:
        """What a system sleep does to the agent: none of its threads runs until `thaw`."""
        assert self.proc is not None
        os.killpg(self.proc.pid, signal.SIGSTOP)

    def thaw(self) -> None:
        assert self.proc is not None
        os.killpg(self.proc.pid, signal.SIGCONT)

    def web_processes(self) -> list[str]:
        assert self.proc is not None
        return [n for n in self.desktop.child_processes(self.proc.pid) if n.startswith("WebKitWebProces")]

    def assert_window_hidden(self) -> None:
        """A start at login with a paired account: no window was ever shown, no page loaded."""
        assert self.desktop.window_state() == "none", self.output()
        assert self.web_processes() == [], self.output()

    def output(self) -> str:
        parts = []
        for i, proc in enumerate(self.runs, start=1):
            try:
                text = self.desktop.log(proc)
            except OSError:
                text = "(no log)"
            parts.append(f"--- kelvra-agent run {i} ---\n{text[-6000:]}")
        return "\n".join(parts)


class Scenario:
    """What one test works with; `explain` gathers everything a failure message needs."""

    def __init__(self, fake, desktop: Desktop) -> None:
        self.fake = fake
        self.desktop = desktop
        desktop.write_config(fake.base_url, fake.anon_key)
        self.queue = Queue()
        self.account = Account(fake, desktop)
        self.agent = Agent(desktop)
        self.job_id: Optional[str] = None

    def explain(self) -> str:
        lines = []
        if self.job_id is not None:
            try:
                job = self.fake.job(self.job_id)
                lines.append(f"service status: {job['status']}")
                lines.append("service history: " + json.dumps(job["history"]))
            except Exception as e:  # the explanation must not hide the real failure
                lines.append(f"(service job unreadable: {e})")
        lines.append("journal: " + json.dumps(self.account.journal()))
        lines.append(f"queue {self.queue.name}: documents {self.queue.documents()} "
                     f"started {self.queue.started_jobs()} pending [{self.queue.pending_jobs()}]")
        lines.append(f"agent alive: {self.agent.alive()}")
        lines.append(self.agent.output())
        return "\n".join(lines)

    def wait(self, what: str, predicate: Callable[[], Any], timeout: float = 120.0) -> Any:
        def check():
            value = predicate()
            if not value and self.agent.proc is not None and self.agent.proc.poll() is not None:
                raise AssertionError(f"kelvra-agent exited ({self.agent.proc.returncode}) while waiting for "
                                     f"{what}\n{self.explain()}")
            return value
        return wait_until(what, check, timeout, self.explain)

    def start(self, extra_env: Optional[dict] = None, timeout: float = 120.0) -> None:
        """Starts the agent and waits until an engine of it asks the service for its session:
        loading the sanitizer build and the desktop libraries takes seconds on a busy machine."""
        reqs = self.fake.requests()
        since = reqs[-1]["seq"] if reqs else 0
        self.agent.start(extra_env)
        self.wait("the agent to start an engine", lambda: self.fake.requests(endpoint="/session", since=since),
                  timeout)

    # ---- what the service knows -------------------------------------------------------

    def history(self) -> list:
        return self.fake.job(self.job_id)["history"]

    def statuses(self) -> list:
        return [h["status"] for h in self.history()]

    def finals(self) -> list:
        return [h for h in self.history() if h["status"] in FINAL_STATUSES]

    def assert_one_final(self, status: str, detail: Optional[dict] = None) -> list:
        """The service took exactly one final status, `status` (with `detail` when given); any
        further final report of the job only repeated it. A repeat is harmless and can happen:
        a reconciliation works from a list of in-flight jobs fetched a moment before the job's
        task ended, and sends a journalled final status again."""
        finals = self.finals()
        assert finals, f"no final status\n{self.explain()}"
        first = finals[0]
        assert first["status"] == status and not first.get("repeated"), self.explain()
        if detail is not None:
            assert first["detail"] == detail, self.explain()
        assert all(f["status"] == status and f.get("repeated") for f in finals[1:]), self.explain()
        return finals

    def service_status(self) -> str:
        return self.fake.job(self.job_id)["status"]

    # ---- waits ------------------------------------------------------------------------

    def wait_phase(self, phase: str, timeout: float = 120.0, **fields) -> dict:
        def reached():
            p = self.account.phase(self.job_id)
            if p and p["phase"] == phase and all(p.get(k) == v for k, v in fields.items()):
                return p
            return None
        extra = "".join(f" {k}={v}" for k, v in fields.items())
        return self.wait(f"journal phase {phase!r}{extra} of job {self.job_id}", reached, timeout)

    def wait_final(self, timeout: float = 120.0) -> dict:
        return self.wait(f"a final status of job {self.job_id}", lambda: (self.finals() or [None])[0], timeout)

    def wait_reported(self, timeout: float = 120.0) -> dict:
        return self.wait(f"journal entry of job {self.job_id} done and reported",
                         lambda: self.account.phase(self.job_id) if (self.account.phase(self.job_id) or {}).get(
                             "reported") is True else None, timeout)

    def wait_realtime_joined(self, timeout: float = 120.0) -> None:
        """Until the agent's realtime connection has joined the account's topic."""
        topic = "realtime:" + self.account.computer["realtime"]["topic"]
        self.wait("the realtime channel to be joined",
                  lambda: any(topic in c["topics"] and not c["closed"] for c in self.fake.realtime()["connections"]),
                  timeout)

    def wait_settled(self, timeout: float = 120.0) -> None:
        """Until the engine has reconciled twice (at its start and once its realtime channel
        joined) and claimed after that: from then on only new events make it act."""
        def settled():
            inflight = self.fake.requests(endpoint="/jobs/inflight")
            claims = self.fake.requests(endpoint="/jobs/claim")
            return (len(inflight) >= 2 and claims and claims[-1]["seq"] > inflight[-1]["seq"]
                    and claims[-1]["status"] is not None)
        self.wait("the engine to settle after joining the realtime channel", settled, timeout)

    def close(self) -> None:
        self.agent.kill()
        self.queue.remove()
