#!/usr/bin/python3
"""CPU per job as the journal grows: a thousand real jobs through the real agent, in batches.

    /usr/bin/python3 bench/job_growth.py --build NAME=DIR [--build NAME=DIR ...] [--jobs 1000]
                                         [--batch 100] [--size BYTES] [--json FILE]

Every build's kelvra-agent runs hidden in a private desktop on one stored account with one rig
queue, all of them for the whole run (fresh journals at the start). The jobs go in batches: a
batch of N jobs is pushed to the fake service one after another (each push broadcasts "jobs"),
then the run waits for every final status at the service, for the spooler to finish the batch
and for the agent's journal to mark every entry reported. The builds take their batches in
turn (batch 1 of each build, then batch 2 of each, ...; the order rotates every batch), so all
see the same machine at about the same time. Finished entries stay in the journal (7 days), so
batch k runs against a journal of about (k-1) x N entries.

Per batch: the agent's CPU time (user + system of the whole process, ended threads included:
/proc/PID/stat), its minor page faults (the same file) and the journal's size, over the batch's
jobs; the figure is per job. The agent's idle work during a batch (its timers) is counted too.
Printed: per batch, and the ratio of the last batch to the first (the goal: jobs 900-1,000
within 1.2 times jobs 1-100), each build's ratio beside the others'.

Needs root (the CUPS rig adds queues) and, in each DIR, agent/kelvra-agent, and in the first DIR
bench/e2e_lp (Release, -DKELVRA_BENCH=ON).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import engine_e2e  # noqa: E402  (its sys.path set-up brings in the harness and the fake service)
from burst import finals_at_service, last_seq, wait_idle  # noqa: E402
from engine_e2e import FakeService, harness, path_with_wrapper  # noqa: E402
from harness import Account, Agent, Desktop, Queue, cups_available  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def process_counters(pid: int) -> tuple[float, int]:
    """CPU seconds (user + system) and minor faults of the whole process, ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3): minflt is field 10, utime 14, stime 15
    return (int(fields[11]) + int(fields[12])) / TICK, int(fields[7])


class Side:
    def __init__(self, name: str, build: str, fake: FakeService, wrapper_build: str) -> None:
        self.name, self.fake = name, fake
        self.desktop = Desktop()
        self.desktop.write_config(fake.base_url, fake.anon_key)
        self.queue = Queue()
        self.account = Account(fake, self.desktop)
        self.agent = Agent(self.desktop, os.path.join(build, "agent", "kelvra-agent"))
        since = last_seq(fake)
        self.agent.start({"PATH": path_with_wrapper(wrapper_build),
                          "KELVRA_BENCH_LP_LOG": os.path.join(self.desktop.tmp, "lp.log")})
        bearer = "Bearer " + self.account.token
        topic = "realtime:" + self.account.computer["realtime"]["topic"]

        def settled():  # joined, reconciled twice and claimed after that
            if not any(topic in c["topics"] and not c["closed"] for c in fake.realtime()["connections"]):
                return False
            mine = [r for r in fake.requests(since=since)
                    if any(k.lower() == "authorization" and v == bearer for k, v in r["headers"])]
            inflight = [r for r in mine if r["endpoint"] == "/jobs/inflight"]
            claims = [r for r in mine if r["endpoint"] == "/jobs/claim"]
            return (len(inflight) >= 2 and claims and claims[-1]["seq"] > inflight[-1]["seq"]
                    and claims[-1]["status"] is not None)
        harness.wait_until(f"{name}: the agent to settle", settled, 120, self.agent.output)
        self.pushed = 0
        self.rows: list[dict] = []

    def batch(self, n: int, size: int) -> dict:
        pid = self.agent.proc.pid
        since = last_seq(self.fake)
        cpu0, faults0 = process_counters(pid)
        t0 = time.time()
        ids = []
        for _ in range(n):
            job = self.fake.add_job(self.account.id, size=size, printer=self.queue.name,
                                    title=f"growth {self.name} {self.pushed}")
            ids.append(job["id"])
            self.pushed += 1

        def all_final():
            if not self.agent.alive():
                raise AssertionError(f"kelvra-agent exited\n{self.agent.output()}")
            finals = finals_at_service(self.fake, since)
            return finals if all(j in finals for j in ids) else None
        finals = harness.wait_until(f"{self.name}: {n} final statuses", all_final, 60 + 3.0 * n,
                                    self.agent.output, interval=0.1)
        wait_idle([self.queue])

        def reported():
            journal = self.account.journal()
            return all((journal.get(j) or {}).get("phase", {}).get("reported") is True for j in ids)
        harness.wait_until(f"{self.name}: the journal to mark the batch reported", reported, 60,
                           self.agent.output, interval=0.1)
        cpu1, faults1 = process_counters(pid)
        statuses: dict[str, int] = {}
        for j in ids:
            s = self.fake.job(j)["status"]
            statuses[s] = statuses.get(s, 0) + 1
        row = {"first": self.pushed - n + 1, "last": self.pushed, "seconds": max(finals.values()) - t0,
               "cpu_ms_per_job": 1000 * (cpu1 - cpu0) / n, "faults_per_job": (faults1 - faults0) / n,
               "journal_kb": os.path.getsize(self.account.journal_file) / 1024, "statuses": statuses}
        self.rows.append(row)
        return row

    def close(self) -> None:
        self.agent.kill()
        self.queue.remove()
        self.desktop.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="NAME=DIR, a Release build; repeat")
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--size", type=int, default=engine_e2e.MIB)
    ap.add_argument("--json", help="write every batch's figures here")
    args = ap.parse_args()
    builds = [(b.split("=", 1)[0], os.path.abspath(b.split("=", 1)[1])) for b in args.build]
    os.environ["KELVRA_BUILD_DIR"] = builds[0][1]

    why = cups_available()
    if why is not None:
        print(why, file=sys.stderr)
        return 1

    fake = FakeService(extra_args=["--exit-with-parent"]).start()
    sides: list[Side] = []
    try:
        for name, build in builds:
            sides.append(Side(name, build, fake, builds[0][1]))
        for k in range(args.jobs // args.batch):
            r = k % len(sides)
            for side in sides[r:] + sides[:r]:
                row = side.batch(args.batch, args.size)
                print(f"  {side.name}: jobs {row['first']}-{row['last']}: {row['cpu_ms_per_job']:.1f} ms CPU per job, "
                      f"{row['faults_per_job']:.0f} minor faults per job, {row['seconds']:.1f} s, journal "
                      f"{row['journal_kb']:.0f} KB, {row['statuses']}", file=sys.stderr, flush=True)
        report(sides, args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({s.name: s.rows for s in sides}, f)
        return 0
    finally:
        for s in sides:
            s.close()
        fake.stop()


def report(sides: list[Side], args) -> None:
    print(f"\n{args.jobs} jobs of {args.size} bytes in batches of {args.batch}, builds in turn; "
          f"load average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}\n")
    print("| jobs | " + " | ".join(f"{s.name}: CPU ms per job, minor faults per job, batch s, journal KB"
                                     for s in sides) + " |")
    print("|---|" + "---|" * len(sides))
    for k in range(len(sides[0].rows)):
        cells = []
        for s in sides:
            r = s.rows[k]
            cells.append(f"{r['cpu_ms_per_job']:.1f}, {r['faults_per_job']:.0f}, {r['seconds']:.1f}, "
                         f"{r['journal_kb']:.0f}")
        r0 = sides[0].rows[k]
        print(f"| {r0['first']}-{r0['last']} | " + " | ".join(cells) + " |")
    print("\nLast batch over the first (CPU per job; minor faults per job):\n")
    for s in sides:
        a, b = s.rows[0], s.rows[-1]
        print(f"- {s.name}: CPU {b['cpu_ms_per_job'] / a['cpu_ms_per_job']:.2f}, "
              f"faults {b['faults_per_job'] / max(a['faults_per_job'], 1e-9):.2f}")


if __name__ == "__main__":
    sys.exit(main())
