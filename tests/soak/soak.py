#!/usr/bin/python3
"""The real desktop agent (`kelvra-agent --hidden`) under faults for a long run.

Three accounts paired at the fake service, three recording queues on a cupsd of the soak's own,
jobs of mixed sizes sent in bursts, and one fault after another: 503s and cut-off answers on
every endpoint, a stalled download, websockets cut and silenced, a cupsd restart, a paused
queue, two kill -9 of the agent. Then it checks what must hold after all that and prints the
figures; it exits 1 on any violation.

Everything runs in a network namespace of its own (the script re-runs itself under
`unshare --net`), so that the soak's cupsd can own 127.0.0.1:631, where the agent looks for the
spooler, and be restarted without touching the machine's own. Needs root, the CUPS rig's tools
and an agent built with KELVRA_DESKTOP. See tests/soak/README.md.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_service"))

RIG = os.path.join(ROOT, "scripts", "cups-rig", "rig.sh")
MIB = 1024 * 1024
FINAL = ("completed", "failed", "cancelled", "uncertain")
# Every endpoint that a running agent calls, and the documents.
ENDPOINTS = ("/heartbeat", "/printers", "/jobs/claim", "/jobs/{}/download", "/jobs/{}/status",
             "/jobs/{}/release", "/jobs/inflight", "/log", "/offline", "/session", "download")
# The endpoints that a busy agent calls all the time.
HOT = ("/heartbeat", "/jobs/claim", "/jobs/{}/status", "download")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer")


def log(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


# ---- the soak's own spooler ------------------------------------------------------------------


class Spooler:
    """A cupsd of the soak's own on 127.0.0.1:631 (in the namespace) with the rig's back end."""

    def __init__(self, root: str) -> None:
        self.dir = os.path.join(root, "cups")
        self.sock = os.path.join(self.dir, "cups.sock")
        os.environ["CUPS_SERVER"] = self.sock  # the agent's spooler tools, the rig and lpstat
        self.start()
        # With our scheduler running this only installs the recording back end.
        self.rig("start")
        self.queues = []

    def rig(self, *args: str) -> str:
        done = subprocess.run([RIG, *args], capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"rig.sh {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def start(self) -> None:
        self.rig("local-start", self.dir, "631")

    def stop(self) -> None:
        self.rig("local-stop", self.dir)

    def add_queue(self, name: str) -> str:
        self.rig("add-queue", name)
        self.queues.append(name)
        return self.rig("out-dir", name).strip()

    def saved(self) -> bool:
        """Whether every queue is in the scheduler's printers.conf: cupsd writes it some time
        after a change (not when it is stopped), and a restart before that loses the queue."""
        try:
            with open(os.path.join(self.dir, "printers.conf")) as f:
                text = f.read()
        except OSError:
            return False
        return all(f"<Printer {name}>" in text for name in self.queues)

    def jobs(self, which: str, name: str) -> str:
        """`lpstat -W WHICH -o NAME`: one line per spooler job, "NAME-ID user size date"."""
        done = subprocess.run(["lpstat", "-W", which, "-o", name], capture_output=True, text=True,
                              timeout=30, env={**os.environ, "LC_ALL": "C", "LANG": "C"})
        return done.stdout.strip()

    def pending(self, name: str) -> str:
        return self.jobs("not-completed", name)

    def finished_ids(self, name: str) -> set[str]:
        """The spooler job ids of NAME that the spooler's job history holds as ended."""
        return {line.split()[0][len(name) + 1:] for line in self.jobs("completed", name).splitlines() if line.strip()}

    def history_gaps(self) -> list[int]:
        """Spooler job ids below the highest that the spooler no longer lists in any state: the
        jobs that its history has lost (none while it keeps all, below its MaxJobs)."""
        ids = {int(line.split()[0].rsplit("-", 1)[1]) for name in self.queues
               for line in self.jobs("all", name).splitlines() if line.strip()}
        return sorted(set(range(1, max(ids, default=0) + 1)) - ids)

    def close(self) -> None:
        for name in self.queues:
            try:
                self.rig("reset", name)
            except Exception:
                pass
        self.stop()


# ---- the agent, watched ------------------------------------------------------------------------


class Agent:
    """The agent process of the desktop session, restarted after each kill; RSS sampled."""

    def __init__(self, desktop) -> None:
        self.desktop = desktop
        self.proc = None
        self.runs = 0
        self.sanitized = False  # an AddressSanitizer build
        self.logs: list[str] = []
        self.samples: list[tuple[float, int, int]] = []  # (time, run, RSS bytes)
        self.stop_sampling = threading.Event()
        self.sampler = threading.Thread(target=self._sample, daemon=True)

    def start(self) -> None:
        self.runs += 1
        self.proc = self.desktop.start_agent("--hidden", log_name=f"agent-{self.runs}")
        self.logs.append(self.proc.log_path)
        # Each run registers a tray item of its own: take this run's, the one that quits it.
        self.desktop.tray_item = None
        self.desktop.tray_item_address(60)
        if not self.sampler.is_alive():
            self.sampler.start()
        try:
            with open(f"/proc/{self.proc.pid}/maps") as f:
                self.sanitized = self.sanitized or "libasan" in f.read()
        except OSError:
            pass

    def kill9(self) -> None:
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)

    def rss(self, field: str = "VmRSS") -> int:
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1]) * 1024
        except (OSError, AttributeError):
            pass
        return 0

    def _sample(self) -> None:
        while not self.stop_sampling.wait(0.5):
            if self.proc is not None and self.proc.poll() is None:
                value = self.rss()
                if value:
                    self.samples.append((time.monotonic(), self.runs, value, self.rss("RssAnon")))

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def text(self) -> str:
        out = []
        for path in self.logs:
            with open(path, "rb") as f:
                out.append(f.read().decode(errors="replace"))
        return "\n".join(out)


# ---- the run -------------------------------------------------------------------------------------


class Soak:
    def __init__(self, args, fake, desktop, spooler: Spooler, queues: list[tuple[str, str]]) -> None:
        self.args = args
        self.fake = fake
        self.desktop = desktop
        self.spooler = spooler
        self.queues = queues  # (name, rig out folder)
        self.rand = random.Random(args.seed)
        self.accounts: list[dict] = []
        self.jobs: dict[str, dict] = {}  # id -> {"sha", "size", "account", "queue", "sent"}
        self.by_sha: dict[str, str] = {}
        self.heals: list[dict] = []
        self.quiet_rss: list[tuple[int, int]] = []  # (run, RSS) whenever everything sent has ended
        self.agent = Agent(desktop)
        self.big_left = args.big
        self.t0 = 0.0
        self.warm_rate = 0.0

    # ---- jobs ------------------------------------------------------------------------------

    def size(self) -> int:
        r = self.rand.random()
        if r < 0.75:
            return self.rand.randint(2 * 1024, 64 * 1024)
        if r < 0.97:
            return self.rand.randint(128 * 1024, 2 * MIB)
        return self.rand.randint(4 * MIB, 10 * MIB)

    def send(self, account: dict, queue: str, size: int) -> str:
        job_id = f"soak-{len(self.jobs) + 1:04d}"
        view = self.fake.add_job(account["id"], id=job_id, size=size, printer=queue, title=f"soak {job_id}")
        sha = view["file_sha256"]
        self.jobs[job_id] = {"sha": sha, "size": size, "account": account["id"], "queue": queue,
                             "sent": time.monotonic()}
        self.by_sha[sha] = job_id
        return job_id

    def burst(self, count: int, big: bool = False) -> None:
        count = min(count, self.args.jobs - len(self.jobs))
        for i in range(count):
            size = self.size()
            if big and i == 0 and self.big_left:
                self.big_left -= 1
                size = 50 * MIB
            self.send(self.rand.choice(self.accounts), self.rand.choice(self.queues)[0], size)
        log(f"burst of {count} jobs ({len(self.jobs)} sent)")

    def probes(self, queue: str | None = None) -> list[str]:
        """One small job per account, sent when a fault starts: the fault has healed once all
        of them are printed and reported."""
        if len(self.jobs) + len(self.accounts) > self.args.jobs:
            return []
        return [self.send(a, queue or self.queues[i][0], 4096) for i, a in enumerate(self.accounts)]

    def service_jobs(self) -> dict[str, dict]:
        return {j["id"]: j for j in self.fake.jobs()}

    def completed(self, ids: list[str]) -> bool:
        return all(self.fake.job(i)["status"] in FINAL for i in ids)

    def wait(self, what: str, predicate, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.agent.alive():
                raise RuntimeError(f"the agent ended ({self.agent.proc.returncode}) while waiting for {what}")
            if predicate():
                return True
            time.sleep(1.0)
        log(f"TIMED OUT after {timeout:.0f} s waiting for {what}")
        return False

    def drained(self) -> bool:
        jobs = self.service_jobs()
        return all(jobs[i]["status"] in FINAL for i in self.jobs)

    def wait_drained(self, timeout: float = 600) -> bool:
        ok = self.wait("every job sent to end", self.drained, timeout)
        if ok:
            time.sleep(1)
            self.quiet_rss.append((self.agent.runs, self.agent.rss()))
        return ok

    # ---- faults ------------------------------------------------------------------------------

    def heal(self, name: str, start: float, probes: list[str], fault_over: float | None = None, **extra) -> None:
        """Waits for the probes; the heal time is from `start` (wall clock) until the service
        took the last probe's final status."""
        ok = self.wait(f"the probes of {name} to end", lambda: self.completed(probes), self.args.heal_timeout)
        ends = []
        for job_id in probes:
            finals = [h["at"] for h in self.fake.job(job_id)["history"] if h["status"] in FINAL]
            if finals:
                ends.append(datetime.datetime.strptime(finals[0], "%Y-%m-%dT%H:%M:%S.%fZ")
                            .replace(tzinfo=datetime.timezone.utc).timestamp())
        entry = {"fault": name, "heal_s": round(max(ends) - start, 1) if ok and ends else None,
                 "fault_lasted_s": round((fault_over or start) - start, 1), **extra}
        self.heals.append(entry)
        log(f"{name}: healed in {entry['heal_s']} s (fault lasted {entry['fault_lasted_s']} s) {extra or ''}")

    def arm_everywhere(self, count: int, **params) -> None:
        for endpoint in ENDPOINTS:
            self.fake.fault(endpoint, count=count, **params)

    def rejoined(self, since_ids: set[int]) -> bool:
        """Every account has a joined, open, healthy connection that is newer than `since_ids`."""
        conns = [c for c in self.fake.realtime()["connections"]
                 if c["id"] not in since_ids and not c["closed"] and not c["silenced"]]
        return all(any("realtime:" + a["realtime"]["topic"] in c["topics"] for c in conns) for a in self.accounts)

    def http_faults(self, name: str, burst: int, **params) -> None:
        start = time.time()
        self.arm_everywhere(self.args.fault_count, **params)
        probes = self.probes()
        self.burst(burst)
        # Some endpoints are called only now and then (a release, a fresh download address, the
        # session at a start): the fault lasts until the busy ones have taken theirs.
        self.wait(f"the {name} faults to be used", lambda: self.faults_left(HOT) == 0, self.args.fault_window)
        over = time.time()
        left = {f["endpoint"]: f["remaining"] for f in self.fake.control("GET", "/faults")["faults"]}
        self.fake.clear_faults()
        self.heal(name, start, probes, over, not_reached={k: v for k, v in left.items() if v})

    def faults_left(self, endpoints=ENDPOINTS) -> int:
        return sum(f["remaining"] for f in self.fake.control("GET", "/faults")["faults"] if f["endpoint"] in endpoints)

    def stalled_download(self, burst: int) -> None:
        start = time.time()
        self.fake.fault("download", action="stall", stall_ms=self.args.stall_ms, count=2)
        probes = self.probes()
        self.burst(burst, big=True)
        self.wait("the stalls to be used", lambda: self.faults_left() == 0, self.args.fault_window)
        self.heal("stalled download", start, probes, start + self.args.stall_ms / 1000)

    def websockets(self, kind: str, burst: int) -> None:
        start = time.time()
        before = {c["id"] for c in self.fake.realtime()["connections"]}
        sent = self.fake.ws_send(kind)
        probes = self.probes()
        self.burst(burst)
        ok = self.wait("the realtime channels to join again", lambda: self.rejoined(before), 300)
        rejoin = round(time.time() - start, 1) if ok else None
        self.heal(f"websockets {'cut' if kind == 'drop' else 'silenced'}", start, probes, None,
                  connections=sent, rejoined_s=rejoin)

    def cupsd_restart(self, burst: int) -> None:
        self.burst(burst)
        time.sleep(2)
        start = time.time()
        self.spooler.stop()
        probes = self.probes()
        time.sleep(self.args.cupsd_down)
        self.spooler.start()
        self.heal("cupsd restart", start, probes, time.time())

    def queue_paused(self, burst: int) -> None:
        name = self.queues[0][0]
        start = time.time()
        subprocess.run(["cupsdisable", name], check=True, timeout=30)
        probes = self.probes(queue=name)
        self.burst(burst)
        time.sleep(self.args.pause)
        subprocess.run(["cupsenable", name], check=True, timeout=30)
        over = time.time()
        self.heal("queue paused and resumed", start, probes, over)

    def kill9(self, n: int, burst: int, session_fault: dict) -> None:
        self.burst(burst, big=True)
        # In the middle of the work: some jobs downloading, some in the spooler.
        self.wait("jobs in flight", lambda: any(j["status"] in ("transferring", "sending", "printing")
                                                for j in self.fake.jobs()), 60)
        time.sleep(self.rand.uniform(0.5, 3.0))
        start = time.time()
        self.agent.kill9()
        probes = self.probes()
        # The restarted agent meets a failing service at its start too.
        self.fake.fault("/session", count=3, **session_fault)
        time.sleep(1)
        self.agent.start()
        self.heal(f"kill -9 #{n}", start, probes, time.time())
        self.fake.clear_faults()

    # ---- the whole run ---------------------------------------------------------------------

    def setup(self) -> None:
        """Three accounts paired, the agent started, its engines online with the queues reported."""
        self.fake.settings(heartbeat_seconds=self.args.heartbeat)
        for i in range(3):
            email = f"soak{i + 1}@kelvra.test"
            self.fake.add_account(email)
            self.accounts.append(self.desktop.pair_with(self.fake, email))
        self.agent.start()
        self.wait("the three engines online",
                  lambda: all(self.fake.computer(c["id"])["online"] for c in self.accounts), 60)
        self.wait("the printers reported", lambda: all(
            all(q in json.dumps(self.fake.computer(c["id"])["printer_report"]) for q, _ in self.queues)
            for c in self.accounts), 60)

    def run(self) -> None:
        a = self.args
        self.setup()
        self.t0 = time.monotonic()
        n = a.jobs
        steps = [
            ("warm-up", lambda: self.burst(n // 10, big=True)),
            ("503 everywhere", lambda: self.http_faults("503 on every endpoint", n // 12, status=503,
                                                      body={"error": "unavailable"})),
            ("cut bodies", lambda: self.http_faults("cut-off answers on every endpoint", n // 12, action="cut",
                                                  process=True, status=200)),
            ("stall", lambda: self.stalled_download(n // 14)),
            ("ws cut", lambda: self.websockets("drop", n // 14)),
            ("ws silent", lambda: self.websockets("silence", n // 14)),
            ("cupsd", lambda: self.cupsd_restart(n // 12)),
            ("pause", lambda: self.queue_paused(n // 12)),
            ("kill 1", lambda: self.kill9(1, n // 12, {"status": 503})),
            ("kill 2", lambda: self.kill9(2, n // 12, {"action": "cut", "process": True, "status": 200})),
        ]
        warm_start = time.monotonic()
        for name, step in steps:
            log(f"== {name}")
            step()
            self.wait_drained()
            if name == "warm-up":
                self.warm_rate = (n // 10) / ((time.monotonic() - warm_start) / 60)
        # The rest in bursts, no fault.
        while len(self.jobs) < n:
            self.burst(min(n // 10, n - len(self.jobs)))
            time.sleep(a.burst_gap)
        self.wait_drained(900)
        self.settle()

    def settle(self) -> None:
        self.elapsed = time.monotonic() - self.t0
        time.sleep(self.args.heartbeat + 5)  # a heartbeat after the last job: pending reports resent
        self.quiet_rss.append((self.agent.runs, self.agent.rss()))

    # ---- the checks --------------------------------------------------------------------------

    def check(self) -> list[str]:
        problems: list[str] = []
        jobs = self.service_jobs()
        # Every document the rig recorded, by content; a spooler job is counted once (cupsd may
        # run a job's back end again after its restart: the same spooler job, not a second print).
        prints: dict[str, set] = {i: set() for i in self.jobs}
        strangers = []
        for name, out in self.queues:
            for doc in sorted(os.listdir(out) if os.path.isdir(out) else []):
                if not re.fullmatch(r"\d+-\d+", doc):
                    continue
                h = hashlib.sha256()
                with open(os.path.join(out, doc), "rb") as f:
                    for block in iter(lambda: f.read(MIB), b""):
                        h.update(block)
                job_id = self.by_sha.get(h.hexdigest())
                if job_id is None:
                    strangers.append(f"{name}/{doc}")
                else:
                    prints[job_id].add((name, doc.split("-")[0]))
        outcomes: dict[str, int] = {}
        self.duplicates = [i for i, p in prints.items() if len(p) > 1]
        self.lost = []
        self.repeats = 0
        self.uncertain_printed: dict[int, int] = {}  # times printed -> uncertain jobs
        for job_id, mine in self.jobs.items():
            history = jobs[job_id]["history"]
            finals = [h for h in history if h["status"] in FINAL]
            if not finals:
                self.lost.append(job_id)
                problems.append(f"{job_id}: no final status (service: {jobs[job_id]['status']})")
                continue
            first = finals[0]
            code = (first.get("detail") or {}).get("error_code")
            key = first["status"] + (f"/{code}" if code else "")
            outcomes[key] = outcomes.get(key, 0) + 1
            self.repeats += len(finals) - 1
            if first.get("repeated") or any(f["status"] != first["status"] or not f.get("repeated") for f in finals[1:]):
                problems.append(f"{job_id}: final statuses {[(f['status'], f.get('repeated')) for f in finals]}")
            printed = len(prints[job_id])
            if first["status"] == "completed" and printed != 1:
                if printed == 0:
                    self.lost.append(job_id)
                problems.append(f"{job_id}: completed, printed {printed} times")
            elif first["status"] == "uncertain" and code == "agent_interrupted" and printed <= 1:
                # Killed while handing it to the spooler: reported as uncertain, by design, unless
                # the spooler could have told what became of it.
                self.uncertain_printed[printed] = self.uncertain_printed.get(printed, 0) + 1
                told = self.spooler_could_tell(prints[job_id])
                if told:
                    problems.append(f"{job_id}: ended uncertain, but the spooler could tell: {told}")
            elif first["status"] != "completed":
                message = (first.get("detail") or {}).get("error_message")
                problems.append(f"{job_id}: final {key}, printed {printed} times" + (f" ({message})" if message else ""))
            if printed > 1:
                problems.append(f"{job_id}: printed by {sorted(prints[job_id])}")
        self.outcomes = outcomes
        for doc in strangers:
            problems.append(f"recorded document {doc} matches no job (corrupt print?)")
        self.left_behind = 0
        for name, _ in self.queues:
            pending = self.spooler.pending(name)
            if pending:
                self.left_behind += len(pending.splitlines())
                problems.append(f"queue {name} still holds jobs: {pending}")
        # The spool folder: the accounts' temporary folders stay, documents must not.
        spool = os.path.join(self.desktop.env["XDG_CACHE_HOME"], "Kelvra", "spool")
        left = [os.path.join(d, f) for d, _, files in os.walk(spool) for f in files]
        self.spool_left = left
        for path in left:
            problems.append(f"left in the spool folder: {os.path.relpath(path, spool)}")
        # The journals: every entry done and reported.
        for acc in self.accounts:
            path = os.path.join(self.desktop.data_dir, "journal-" + re.sub(r"[^A-Za-z0-9-]", "", acc["id"]) + ".json")
            try:
                journal = json.load(open(path))
            except (OSError, ValueError) as e:
                problems.append(f"journal of {acc['id']} unreadable: {e}")
                continue
            for job_id, entry in journal.items():
                phase = entry.get("phase", {})
                if phase.get("phase") != "done" or phase.get("reported") is not True:
                    problems.append(f"journal of {acc['id']}: {job_id} in {phase}")
        # Memory: the last run's RSS whenever it was idle must not keep growing. Not judged under
        # AddressSanitizer, whose quarantine holds freed memory back up to its own limit.
        last = [rss for run, rss in self.quiet_rss if run == self.agent.runs and rss]
        if not self.agent.sanitized and len(last) >= 2 and last[-1] > last[0] * 1.25 + 16 * MIB:
            problems.append(f"RSS grew while idle: {last[0] // MIB} MiB -> {last[-1] // MIB} MiB")
        for i, h in enumerate(self.heals):
            if h["heal_s"] is None:
                problems.append(f"fault {h['fault']} did not heal in {self.args.heal_timeout} s")
        return problems

    def spooler_could_tell(self, printed_as: set) -> str | None:
        """A print of an "uncertain" job that the spooler could have named to the agent. None in
        the soak: its uncertain jobs are those of a kill in the middle of a hand-over, and the
        restarted agent does not know what the killed one handed over."""
        return None

    def quit_and_check_logs(self, problems: list[str]) -> None:
        """Quits through the tray (a sanitizer build reports leaks at exit), then reads the logs."""
        code = None
        try:
            from desktop_session import TrayMenu
            menu = TrayMenu(self.desktop)
            quit_id = [i for i, kind, label, _ in menu.items() if label and "Quit" in label][0]
            menu.click(quit_id)
            code = self.agent.proc.wait(60)
        except Exception as e:  # the figures still count; say why the exit was not checked
            problems.append(f"quitting through the tray failed: {e!r}")
            self.agent.proc.terminate()
            self.agent.proc.wait(30)
        self.agent.stop_sampling.set()
        if code not in (None, 0):
            problems.append(f"the agent exited with {code} on quit")
        text = self.agent.text()
        for mark in SANITIZER_MARKS:
            if mark in text:
                problems.append(f"sanitizer report in the agent's log: {mark}")
        self.crashes = [line for line in text.splitlines() if "ERROR" in line]

    def figures(self) -> dict:
        rss = [s[2] for s in self.agent.samples]
        last_run = [s[2] for s in self.agent.samples if s[1] == self.agent.runs]
        return {
            "jobs": len(self.jobs),
            "bytes": sum(j["size"] for j in self.jobs.values()),
            "minutes": round(self.elapsed / 60, 1),
            "jobs_per_minute": round(len(self.jobs) / (self.elapsed / 60), 1),
            "jobs_per_minute_without_faults": round(self.warm_rate, 1) if self.warm_rate else None,
            "duplicates": len(self.duplicates),
            "lost": len(self.lost),
            "outcomes": self.outcomes,
            "uncertain": sum(v for k, v in self.outcomes.items() if k.startswith("uncertain")),
            "spooler_jobs_left_behind": self.left_behind,
            "repeated_final_reports": self.repeats,
            "uncertain_jobs_by_times_printed": self.uncertain_printed,
            "agent_runs": self.agent.runs,
            "sanitizer_build": self.agent.sanitized,
            "peak_rss_mib": round(max(rss) / MIB, 1) if rss else None,
            "final_rss_mib": round(last_run[-1] / MIB, 1) if last_run else None,
            "idle_rss_mib_per_run": [(run, round(v / MIB, 1)) for run, v in self.quiet_rss],
            "rss_mib_per_run": {run: {"first": round(vals[0] / MIB, 1), "peak": round(max(vals) / MIB, 1),
                                      "last": round(vals[-1] / MIB, 1)}
                                for run in sorted({s[1] for s in self.agent.samples})
                                for vals in [[s[2] for s in self.agent.samples if s[1] == run]]},
            "heals": self.heals,
            "documents_left_in_spool": len(self.spool_left),
        }


# `--short`: the same faults at a smaller scale, a few minutes in all (knobs given still count).
SHORT = {"jobs": 150, "big": 1, "stall_ms": 8000, "pause": 5.0, "cupsd_down": 3.0, "heartbeat": 10,
         "burst_gap": 2.0}


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build", "soak")))
    p.add_argument("--short", action="store_true", help="a short soak: " + ", ".join(f"{k}={v}" for k, v in SHORT.items()))
    p.add_argument("--storm", action="store_true",
                   help="the restart storm in place of the soak: cupsd stopped and started every few seconds "
                        "while jobs arrive (tests/soak/storm.py)")
    p.add_argument("--storm-jobs", type=int, default=250,
                   help="jobs of the storm's first phase (down 1.5 s every 3 s); the second (a restart every 4 s) "
                        "gets a quarter as many")
    p.add_argument("--storm-gap", type=float, default=0.3, help="seconds between two jobs sent in the storm")
    p.add_argument("--outage", type=float, default=60.0, help="seconds the storm's last phase keeps cupsd down")
    p.add_argument("--jobs", type=int, default=1000)
    p.add_argument("--big", type=int, default=3, help="documents of 50 MiB")
    p.add_argument("--seed", type=int, default=17)
    p.add_argument("--heartbeat", type=int, default=20, help="heartbeat_seconds the service hands out")
    p.add_argument("--fault-count", type=int, default=3, help="failing calls armed per endpoint")
    p.add_argument("--stall-ms", type=int, default=20000)
    p.add_argument("--cupsd-down", type=float, default=5.0)
    p.add_argument("--pause", type=float, default=15.0)
    p.add_argument("--burst-gap", type=float, default=5.0)
    p.add_argument("--fault-window", type=float, default=90.0, help="longest wait for armed faults to be used")
    p.add_argument("--heal-timeout", type=float, default=600.0)
    p.add_argument("--out", help="folder for the agent logs and figures.json (default: a new one in /tmp)")
    if "--short" in sys.argv[1:]:
        p.set_defaults(**SHORT)
    return p.parse_args()


def main() -> int:
    args = parse()
    if os.environ.get("KELVRA_SOAK_NETNS") != "1":
        if os.geteuid() != 0:
            print("the soak needs root (its own network namespace and cupsd)", file=sys.stderr)
            return 2
        env = {**os.environ, "KELVRA_SOAK_NETNS": "1"}
        return subprocess.call(["unshare", "--net", "--", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]],
                               env=env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ["KELVRA_BUILD_DIR"] = os.path.abspath(args.build_dir)
    from desktop_session import Desktop, agent_binary
    from fake_service import FakeService

    class PatientService(FakeService):
        """Control calls wait longer: making a 50-MiB document, or a busy machine, can hold the
        one-threaded service up for more than the usual 10 seconds."""

        def http(self, method, path, body=None, headers=None, timeout=10.0):
            return super().http(method, path, body, headers, timeout=max(timeout, 120.0))

    if not os.access(agent_binary(), os.X_OK):
        print(f"no agent at {agent_binary()} (build kelvra-agent with -DKELVRA_DESKTOP=ON)", file=sys.stderr)
        return 2
    out = args.out or tempfile.mkdtemp(prefix="kelvra-soak-")
    os.makedirs(out, exist_ok=True)
    root = tempfile.mkdtemp(prefix="kelvra-soak-run-")
    os.chmod(root, 0o755)  # the back end runs as lp and reads the spooled documents below it
    spooler = Spooler(root)
    fake = desktop = soak = None
    problems: list[str] = []
    try:
        tag = os.urandom(3).hex()
        queues = [(f"kelvra-soak-{tag}-{i}", "") for i in range(1, 4)]
        queues = [(name, spooler.add_queue(name)) for name, _ in queues]
        fake = PatientService(extra_args=["--exit-with-parent"]).start()
        desktop = Desktop(own_network_namespace=True)
        desktop.write_config(fake.base_url, fake.anon_key)
        desktop.start_tray_watcher()
        if args.storm:
            # storm.py builds on this module: let it find this very one, not a second copy.
            sys.modules.setdefault("soak", sys.modules[__name__])
            from storm import Storm
            soak = Storm(args, fake, desktop, spooler, queues)
        else:
            soak = Soak(args, fake, desktop, spooler, queues)
        try:
            soak.run()
        except Exception as e:
            problems.append(f"the run broke off: {e!r}")
            soak.elapsed = time.monotonic() - (soak.t0 or time.monotonic())
        problems += soak.check()
        soak.quit_and_check_logs(problems)
        figures = soak.figures()
        figures["build"] = args.build_dir
        figures["mode"] = "storm" if args.storm else "soak"
        figures["violations"] = len(problems)
        with open(os.path.join(out, "figures.json"), "w") as f:
            json.dump(figures, f, indent=1)
        with open(os.path.join(out, "rss.tsv"), "w") as f:  # seconds, agent run, RSS, anonymous RSS (bytes)
            for t, run, rss, anon in soak.agent.samples:
                f.write(f"{t - soak.agent.samples[0][0]:.1f}\t{run}\t{rss}\t{anon}\n")
        print(json.dumps(figures, indent=1))
    finally:
        if desktop is not None:
            for i, path in enumerate(soak.agent.logs if soak else [], start=1):
                shutil.copy(path, os.path.join(out, f"agent-{i}.log"))
            desktop.close()
        if fake is not None:
            fake.stop()
        spooler.close()
        shutil.rmtree(root, ignore_errors=True)
    # Those of the whole run first, then those of single jobs.
    for p in sorted(problems, key=lambda p: p.startswith("soak-"))[:200]:
        print("VIOLATION:", p)
    print(f"{len(problems)} violations; logs and figures in {out}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
