"""Pieces of the end-to-end tests: the engine runner process, the CUPS rig's queues, the
account's journal file, and waits with clear failure messages.

The engine runs for real (engine_runner from the build folder) against the fake service and
the machine's CUPS spooler, whose rig queues record every document they are sent.
"""

from __future__ import annotations

import base64
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid
from typing import Any, Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RIG = os.path.join(REPO, "scripts", "cups-rig", "rig.sh")
LP_WRAPPER_DIR = os.path.join(HERE, "lp_wrapper")

sys.path.insert(0, os.path.join(REPO, "tests", "fake_service"))
import state as service_state  # noqa: E402  (the fake service's document maker)

FINAL_STATUSES = ("completed", "failed", "cancelled", "uncertain")


def build_dir() -> str:
    return os.environ.get("KELVRA_BUILD_DIR") or os.path.join(REPO, "build", "test")


def runner_path() -> str:
    return os.path.join(build_dir(), "tests", "e2e", "engine_runner")


def sanitize_id(text: str) -> str:
    """The agent's rule for ids in file names: ASCII letters, digits and "-" only."""
    return "".join(c for c in text if c.isascii() and (c.isalnum() or c == "-"))


class Timeout(AssertionError):
    pass


def wait_until(what: str, predicate: Callable[[], Any], timeout: float, explain: Callable[[], str] = lambda: "",
               interval: float = 0.05) -> Any:
    """Polls `predicate` until it gives a true value; fails naming `what` and the explanation."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:g} s waiting for {what}\n{explain()}")
        time.sleep(interval)


# ---- the CUPS rig -------------------------------------------------------------------------


def rig(*args: str) -> str:
    done = subprocess.run([RIG, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"rig.sh {' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


class Queue:
    """One rig queue of this test; its documents land in `out_dir`."""

    PREFIX = "kelvra-e2e-"

    def __init__(self) -> None:
        self.name = self.PREFIX + uuid.uuid4().hex[:12]
        rig("add-queue", self.name)
        self.out_dir = rig("out-dir", self.name).strip()

    def set_mode(self, *mode: str) -> None:
        rig("set-mode", self.name, *mode)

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
                              timeout=30, env={**os.environ, "LC_ALL": "C", "LANG": "C"})
        return done.stdout.strip()

    def remove(self) -> None:
        rig("reset", self.name)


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


# ---- the engine runner ----------------------------------------------------------------------

_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # In the child before exec: its own process group (so a kill reaches the spooler tools it
    # started too), and SIGKILL when the test process goes away.
    os.setpgrp()
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Account:
    """A computer paired with an account at the fake service, with its folders on disk."""

    def __init__(self, fake, root: str) -> None:
        self.fake = fake
        email = f"e2e-{uuid.uuid4().hex[:8]}@example.test"
        fake.add_account(email)
        self.computer = fake.add_computer(email)
        self.id = self.computer["id"]
        self.token = self.computer["device_token"]
        self.data_dir = os.path.join(root, "data")
        self.spool_dir = os.path.join(root, "spool")
        os.makedirs(self.data_dir, exist_ok=True)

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


class Runner:
    """One engine_runner process for an account; `start` again after `kill` resumes it."""

    def __init__(self, account: Account, log_dir: str, stored_accounts: bool = False) -> None:
        self.account = account
        self.log_dir = log_dir
        # Run every account stored in the data folder (accounts.json and token files) instead of
        # the one given on the command line.
        self.stored_accounts = stored_accounts
        self.proc: Optional[subprocess.Popen] = None
        self.runs = 0
        self.logs: list[str] = []

    def start(self, extra_env: Optional[dict] = None) -> None:
        assert self.proc is None, "runner already running"
        path = runner_path()
        if not os.access(path, os.X_OK):
            raise AssertionError(f"engine_runner not built at {path} (set KELVRA_BUILD_DIR)")
        fake, acc = self.account.fake, self.account
        rt = acc.computer["realtime"]
        cmd = [path, "--data-dir", acc.data_dir, "--spool-dir", acc.spool_dir, "--service-url", fake.base_url,
               "--anon-key", fake.anon_key]
        if not self.stored_accounts:
            cmd += ["--device-token", acc.token, "--computer-id", acc.id,
                    "--realtime-url", rt["url"], "--realtime-key", rt["key"], "--realtime-topic", rt["topic"]]
        env = {**os.environ, "NO_COLOR": "1", **(extra_env or {})}
        self.runs += 1
        log_path = os.path.join(self.log_dir, f"runner-{self.runs}.log")
        self.logs.append(log_path)
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         env=env, preexec_fn=_die_with_parent)

    def kill(self) -> None:
        """Stops the engine abruptly: SIGKILL to the runner and what it started."""
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        self.proc = None

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def output(self) -> str:
        parts = []
        for i, path in enumerate(self.logs, start=1):
            try:
                with open(path, "rb") as f:
                    text = f.read().decode(errors="replace")
            except OSError:
                text = "(no log)"
            parts.append(f"--- engine_runner run {i} ---\n{text[-6000:]}")
        return "\n".join(parts)


class Scenario:
    """What one test works with; `explain` gathers everything a failure message needs."""

    def __init__(self, fake, root: str) -> None:
        self.fake = fake
        self.root = root
        self.queue = Queue()
        self.account = Account(fake, root)
        self.runner = Runner(self.account, root)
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
        lines.append(f"runner alive: {self.runner.alive()}")
        lines.append(self.runner.output())
        return "\n".join(lines)

    def wait(self, what: str, predicate: Callable[[], Any], timeout: float = 10.0) -> Any:
        def check():
            value = predicate()
            if not value and self.runner.proc is not None and self.runner.proc.poll() is not None:
                raise AssertionError(f"engine_runner exited ({self.runner.proc.returncode}) while waiting for "
                                     f"{what}\n{self.explain()}")
            return value
        return wait_until(what, check, timeout, self.explain)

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

    def wait_phase(self, phase: str, timeout: float = 10.0, **fields) -> dict:
        def reached():
            p = self.account.phase(self.job_id)
            if p and p["phase"] == phase and all(p.get(k) == v for k, v in fields.items()):
                return p
            return None
        extra = "".join(f" {k}={v}" for k, v in fields.items())
        return self.wait(f"journal phase {phase!r}{extra} of job {self.job_id}", reached, timeout)

    def wait_final(self, timeout: float = 20.0) -> dict:
        return self.wait(f"a final status of job {self.job_id}", lambda: (self.finals() or [None])[0], timeout)

    def wait_reported(self, timeout: float = 20.0) -> dict:
        return self.wait(f"journal entry of job {self.job_id} done and reported",
                         lambda: self.account.phase(self.job_id) if (self.account.phase(self.job_id) or {}).get(
                             "reported") is True else None, timeout)

    def wait_realtime_joined(self, timeout: float = 10.0) -> None:
        """Until the runner's realtime connection has joined the account's topic."""
        topic = "realtime:" + self.account.computer["realtime"]["topic"]
        self.wait("the realtime channel to be joined",
                  lambda: any(topic in c["topics"] and not c["closed"] for c in self.fake.realtime()["connections"]),
                  timeout)

    def wait_settled(self, timeout: float = 10.0) -> None:
        """Until the engine has reconciled twice (at its start and once its realtime channel
        joined) and claimed after that: from then on only new events make it act."""
        def settled():
            inflight = self.fake.requests(endpoint="/jobs/inflight")
            claims = self.fake.requests(endpoint="/jobs/claim")
            return (len(inflight) >= 2 and claims and claims[-1]["seq"] > inflight[-1]["seq"]
                    and claims[-1]["status"] is not None)
        self.wait("the engine to settle after joining the realtime channel", settled, timeout)

    def close(self) -> None:
        self.runner.kill()
        self.queue.remove()
