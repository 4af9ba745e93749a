#!/usr/bin/python3
"""One 1 MiB job end to end through the real engine, beside the floor: a native program
(bench/e2e_floor.cpp) that does the same required steps one after another on one thread.

    sudo /usr/bin/python3 bench/engine_e2e.py [--jobs N] [--warmup N] [--build-dir DIR]
                                              [--before-build-dir DIR] [--csv FILE]

Contestants, one job each per round, in an order that rotates every round, the spooler idle
before each job:
  engine   the kelvra-agent of --build-dir (started hidden on its stored account in a private
           desktop) against the fake service, woken by the "jobs" broadcast;
           timed from the service writing that frame (its frame log) to the real lp returning,
           and from its first claim's arrival at the service (its request log)
  before   the same for the kelvra-agent of --before-build-dir (another commit), when given
  floor    e2e_floor of --build-dir: claim, journal write, printer check, download with the
           flush, size/header/SHA-256 check, "sending", journal write, lp (the journal writes
           through the engine's own write_atomic); timed from its start, and from its claim's
           arrival at the service, to the real lp returning
lp is the native wrapper <build>/bench/e2e_lp/lp first on every contestant's PATH: it logs the
real lp's start and end on the wall clock (the clock of the service's logs), and every
contestant pays the same small exec for it.

Needs root (the CUPS rig adds queues) and, in DIR, kelvra-agent, e2e_floor and e2e_lp
(Release, -DKELVRA_BENCH=ON).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fake_service"))

from fake_service import API, FakeService  # noqa: E402
import harness  # noqa: E402
from harness import Agent, Desktop, Scenario, cups_available  # noqa: E402

MIB = 1 << 20
FLOOR_STEPS = ["claim", "journal_claimed", "printer_check", "download", "checks", "sending", "journal_submitting",
               "lp"]


def ms(seconds: float) -> float:
    return seconds * 1000.0


def pct(values: list[float], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, max(0, round(p / 100.0 * (len(s) - 1))))]


def last_seq(fake: FakeService) -> int:
    """The sequence number of the last request the service logged (0 before the first)."""
    return (fake.requests() or [{"seq": 0}])[-1]["seq"]


def reconciled_and_claimed(requests: list, token: str) -> bool:
    """Whether the account of `token` asked for its in-flight jobs twice and claimed (with an
    answer) after the second time, in `requests` of the service's log: the engine has settled."""
    mine = [r for r in requests if any(k.lower() == "authorization" and v == "Bearer " + token
                                       for k, v in r["headers"])]
    inflight = [r for r in mine if r["endpoint"] == "/jobs/inflight"]
    claims = [r for r in mine if r["endpoint"] == "/jobs/claim"]
    return (len(inflight) >= 2 and bool(claims) and claims[-1]["seq"] > inflight[-1]["seq"]
            and claims[-1]["status"] is not None)


def start_printing_bench(build: str, prefix: str) -> tuple[str, FakeService] | None:
    """What a bench that prints through the CUPS rig starts with: the build's tools for the
    harness, a temporary folder and a running fake service. None, with the reason on standard
    error, when the rig cannot run here."""
    os.environ["KELVRA_BUILD_DIR"] = build
    why = cups_available()
    if why is not None:
        print(why, file=sys.stderr)
        return None
    return tempfile.mkdtemp(prefix=prefix), FakeService(extra_args=["--exit-with-parent"]).start()


def read_lp_log(path: str) -> list[tuple[float, float, int]]:
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [(float(a), float(b), int(c)) for a, b, c, *_ in (line.split(" ", 3) for line in lines)]


def cpu_ms(pid: int) -> float:
    """The process's CPU time so far, all its threads (the scheduler's run time), in ms."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total / 1e6


def path_with_wrapper(build: str) -> str:
    return os.path.join(build, "bench", "e2e_lp") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")


def service_view(requests: list, t0: float, first: str, lp_start: float, lp_end: float) -> dict:
    """The contestant's calls as the service logged them, from t0 to the real lp's start: the
    stretches between them, and the end to end counted from its first claim's arrival (the one
    event that the engine and the floor share)."""
    reqs = [r for r in requests if t0 <= r["time"] <= lp_start]
    claim = next(r["time"] for r in reqs if r["endpoint"] == "/jobs/claim")
    marks = [t0] + [r["time"] for r in reqs] + [lp_start, lp_end]
    names = [first] + [r["endpoint"] + (f"={json.loads(r['body']).get('status')}" if r["body"] and
                                        r["endpoint"].endswith("/status") else "") for r in reqs] + ["lp", "end"]
    return {"e2e_claim": ms(lp_end - claim),
            "stretches": [(names[k] + "->" + names[k + 1], ms(marks[k + 1] - marks[k])) for k in range(len(marks) - 1)]}


def wait_idle(queues) -> None:
    """Until the spooler holds no unfinished job of any bench queue, then a short settle."""
    harness.wait_until("the spooler to be idle", lambda: all(not q.pending_jobs() for q in queues), 60)
    time.sleep(0.05)


class EngineSide:
    def __init__(self, name: str, fake: FakeService, agent: str, wrapper_build: str) -> None:
        self.name = name
        self.desktop = Desktop()
        self.lp_log = os.path.join(self.desktop.tmp, "lp.log")
        self.s = Scenario(fake, self.desktop)
        self.s.agent = Agent(self.desktop, agent)
        self.s.start({"PATH": path_with_wrapper(wrapper_build), "KELVRA_BENCH_LP_LOG": self.lp_log})
        self.s.wait_realtime_joined()
        self.s.wait_settled()

    @property
    def queue(self):
        return self.s.queue

    def one_job(self, i: int) -> dict:
        s, fake = self.s, self.s.fake
        since_frames = (fake.frames() or [{"seq": 0}])[-1]["seq"]
        since_reqs = last_seq(fake)
        n_lp = len(read_lp_log(self.lp_log))
        cpu0 = cpu_ms(s.agent.proc.pid)
        job = fake.add_job(s.account.id, size=MIB, printer=s.queue.name, title=f"bench {i}")
        s.job_id = job["id"]
        lp_start, lp_end, rc = s.wait("lp to return for job " + job["id"],
                                      lambda: (read_lp_log(self.lp_log)[n_lp:] or [None])[0], 30)
        assert rc == 0
        s.wait_reported(30)  # the engine's work after lp stays out of the next job
        cpu = cpu_ms(s.agent.proc.pid) - cpu0
        frame = next(f for f in fake.frames(since_frames) if f["type"] == "out:text"
                     and '"event":"jobs"' in f["data"] and job["id"] in f["data"])
        t0 = frame["time"]
        row = {"e2e": ms(lp_end - t0), "lp": ms(lp_end - lp_start), "cpu": cpu}
        row.update(service_view(fake.requests(since=since_reqs), t0, "frame", lp_start, lp_end))
        return row

    def close(self) -> None:
        self.s.close()
        self.desktop.close()


class FloorSide:
    name = "floor"

    def __init__(self, fake: FakeService, root: str, build: str, queue) -> None:
        self.fake = fake
        self.queue = queue
        email = f"floor-{os.getpid()}@example.test"
        fake.add_account(email)
        self.computer = fake.add_computer(email)
        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir, exist_ok=True)
        self.lp_log = os.path.join(root, "lp.log")
        exe = os.path.join(build, "bench", "e2e_floor")
        self.proc = subprocess.Popen(
            [exe, "--api-url", fake.base_url + API, "--anon-key", fake.anon_key, "--token",
             self.computer["device_token"], "--data-dir", data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env={**os.environ, "PATH": path_with_wrapper(build), "KELVRA_BENCH_LP_LOG": self.lp_log})

    def one_job(self, i: int) -> dict:
        n_lp = len(read_lp_log(self.lp_log))
        since_reqs = last_seq(self.fake)
        cpu0 = cpu_ms(self.proc.pid)
        self.fake.add_job(self.computer["id"], size=MIB, printer=self.queue.name, title=f"floor {i}")
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "e2e_floor stopped"
        row = json.loads(line)
        lp_start, lp_end, rc = read_lp_log(self.lp_log)[n_lp]
        assert rc == 0
        row["lp_step"] = row.pop("lp")
        row["e2e"] = ms(lp_end - row["t0"])
        row["lp"] = ms(lp_end - lp_start)  # the real lp, as for the engines
        row["cpu"] = cpu_ms(self.proc.pid) - cpu0
        row.update(service_view(self.fake.requests(since=since_reqs), row["t0"], "start", lp_start, lp_end))
        return row

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(10)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jobs", type=int, default=100)
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--before-build-dir", help="a build of another commit, measured beside this one")
    ap.add_argument("--csv", help="write one line per contestant and job here")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    started = start_printing_bench(build, "kelvra-bench-e2e-")
    if started is None:
        return 1
    root, fake = started
    sides = []
    try:
        def agent_of(d):
            return os.path.join(os.path.abspath(d), "agent", "kelvra-agent")
        sides.append(EngineSide("engine", fake, agent_of(build), build))
        if args.before_build_dir:
            sides.append(EngineSide("before", fake, agent_of(args.before_build_dir), build))
        sides.append(FloorSide(fake, os.path.join(root, "floor"), build, sides[0].queue))
        queues = [s.queue for s in sides if isinstance(s, EngineSide)]

        rows = {s.name: [] for s in sides}
        total = args.warmup + args.jobs
        done = 0
        try:
            for i in range(total):
                k = i % len(sides)
                one = {}
                for side in sides[k:] + sides[:k]:
                    wait_idle(queues)
                    one[side.name] = side.one_job(i)
                for name, row in one.items():
                    rows[name].append(row)
                done = i + 1
                if done % 10 == 0:
                    print(f"  {done}/{total} rounds", file=sys.stderr, flush=True)
        except Exception as e:  # a loaded machine can stall the service: keep the whole rounds so far
            print(f"stopped after {done} whole rounds: {e!r}", file=sys.stderr)
            if done <= args.warmup:
                raise
        rows = {name: r[args.warmup:] for name, r in rows.items()}
        report(rows, args)
        if args.csv:
            with open(args.csv, "w") as f:
                f.write("side,job,e2e,e2e_claim,lp,cpu\n")
                for name, rs in rows.items():
                    for j, r in enumerate(rs):
                        f.write(f"{name},{j},{r['e2e']:.3f},{r['e2e_claim']:.3f},{r['lp']:.3f},{r['cpu']:.3f}\n")
        return 0
    finally:
        for s in sides:
            s.close()
        fake.stop()
        shutil.rmtree(root, ignore_errors=True)


def summary(values: list[float]) -> str:
    q1, q3 = pct(values, 25), pct(values, 75)
    return f"{statistics.median(values):.2f} | {q1:.2f}-{q3:.2f} | {pct(values, 90):.2f}"


def report(rows: dict, args) -> None:
    n = len(rows["floor"])
    print(f"\n{n} rounds of 1 MiB jobs (after {args.warmup} warm-up rounds); times in ms; "
          f"spread = quartiles (25th-75th percentile); load average at the end "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}\n")
    print("| figure | median | spread | p90 |")
    print("|---|---|---|---|")
    for name, rs in rows.items():
        print(f"| {name}: end to end | {summary([r['e2e'] for r in rs])} |")
        print(f"| {name}: of which the real lp | {summary([r['lp'] for r in rs])} |")
        print(f"| {name}: end to end less the real lp | {summary([r['e2e'] - r['lp'] for r in rs])} |")
        print(f"| {name}: from its claim at the service, less the real lp | "
              f"{summary([r['e2e_claim'] - r['lp'] for r in rs])} |")
        print(f"| {name}: CPU time of the process per job | {summary([r['cpu'] for r in rs])} |")
    floor = rows["floor"]
    for name in rows:
        if name == "floor":
            continue
        print(f"| {name} - floor, same round | {summary([a['e2e'] - b['e2e'] for a, b in zip(rows[name], floor)])} |")
        print(f"| {name} - floor, same round, less the real lp | "
              f"{summary([(a['e2e'] - a['lp']) - (b['e2e'] - b['lp']) for a, b in zip(rows[name], floor)])} |")
        print(f"| {name} - floor, same round, both from their claim at the service, less the real lp | "
              f"{summary([(a['e2e_claim'] - a['lp']) - (b['e2e_claim'] - b['lp']) for a, b in zip(rows[name], floor)])} |")
    if "before" in rows:  # the two engines against each other, each round's pair
        engine, before = rows["engine"], rows["before"]
        print(f"| engine - before, same round, less the real lp | "
              f"{summary([(a['e2e'] - a['lp']) - (b['e2e'] - b['lp']) for a, b in zip(engine, before)])} |")
        print(f"| engine - before, same round, both from their claim at the service, less the real lp | "
              f"{summary([(a['e2e_claim'] - a['lp']) - (b['e2e_claim'] - b['lp']) for a, b in zip(engine, before)])} |")
        print(f"| engine / before, CPU time per job, same round | "
              f"{summary([a['cpu'] / b['cpu'] for a, b in zip(engine, before)])} |")

    print("\nThe floor's steps (median ms, share of its median end to end):\n")
    total = statistics.median(r["e2e"] for r in floor)
    print("| step | median | share |")
    print("|---|---|---|")
    for step in FLOOR_STEPS:
        key = "lp_step" if step == "lp" else step
        m = statistics.median(r[key] for r in floor)
        print(f"| {step} | {m:.2f} | {100 * m / total:.0f} % |")

    for name, rs in rows.items():
        shapes = {}
        for r in rs:
            shapes.setdefault(tuple(k for k, _ in r["stretches"]), []).append(r)
        shape, common = max(shapes.items(), key=lambda kv: len(kv[1]))
        total = statistics.median(r["e2e"] for r in common)
        print(f"\n{name}: between the events at the service and lp ({len(common)} of {len(rs)} jobs had this "
              f"sequence; median ms, share):\n")
        print("| stretch | median | share |")
        print("|---|---|---|")
        for k, label in enumerate(shape):
            m = statistics.median(r["stretches"][k][1] for r in common)
            print(f"| {label} | {m:.2f} | {100 * m / total:.0f} % |")


if __name__ == "__main__":
    sys.exit(main())
