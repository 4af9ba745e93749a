#!/usr/bin/python3
"""What an idle agent costs: kelvra-agent started hidden on 1 or more stored accounts in a private
desktop, joined to its realtime channels, no jobs, for a while; per thread, the wake-ups
(context switches) and the CPU time from /proc, and the threads it holds.

    /usr/bin/python3 bench/engine_idle.py [--seconds 300] [--rounds 1] [--accounts 1[,2]]
        [--build NAME=DIR ...]
    /usr/bin/python3 bench/engine_idle.py [--build-dir DIR] [--before-build-dir DIR]   (as before)

Every build (--build, repeated; the first is the reference) runs once with each number of
accounts in --accounts, all of them at the same time over the same minutes (each agent its own
desktop and accounts at one fake service), so all see the same machine. A round starts every
agent afresh, in an order that rotates from round to round; --rounds repeats it. The counters are
read once every agent has settled (reconciled twice and claimed after joining), then every
second until the end of the window; a thread that ends meanwhile keeps its last reading (a
blocking-pool thread ends after 30 s without work):
  wake-ups  voluntary context switches (the thread went to sleep and was woken); involuntary
            ones (preempted while running) are shown apart
  CPU       the scheduler's run time of the thread (/proc/.../schedstat, nanoseconds)
  threads   /proc/PID/task and each thread's name (comm) at the end of the window, and the
            fewest and most seen at once during it
The agents list the printers of the machine's own cupsd (the benchmark sets no CUPS_SERVER), so
queues that other runs add and remove there make every account report its printers and claim:
the service calls of each agent in the window are printed beside its figures, and agents of one
round see the same changes. The fake service answers the realtime
heartbeats; the service heartbeat interval is the session's (the fake's default). No job is
printed; no root needed.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fake_service"))

from fake_service import FakeService  # noqa: E402
import harness  # noqa: E402
from harness import Account, Agent, Desktop  # noqa: E402
from engine_e2e import reconciled_and_claimed  # noqa: E402


def threads(pid: int) -> dict:
    """tid -> (name, run time in ns, voluntary, involuntary context switches)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in sorted(tids, key=int):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/comm") as f:
                comm = f.read().strip()
            with open(base + "/schedstat") as f:
                run_ns = int(f.read().split()[0])
            vol = invol = 0
            with open(base + "/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            continue
        out[int(tid)] = (comm, run_ns, vol, invol)
    return out


class Side:
    """One agent: a build on a number of accounts, in a desktop of its own."""

    def __init__(self, build: str, agent: str, n_accounts: int, fake: FakeService) -> None:
        self.build, self.n_accounts, self.fake = build, n_accounts, fake
        self.name = f"{build}, {n_accounts} account{'s' if n_accounts > 1 else ''}"
        self.desktop = Desktop()
        self.desktop.write_config(fake.base_url, fake.anon_key)
        self.accounts = [Account(fake, self.desktop) for _ in range(n_accounts)]
        self.since = (fake.requests() or [{"seq": 0}])[-1]["seq"]
        self.agent = Agent(self.desktop, agent)
        self.agent.start()

    @property
    def pid(self) -> int:
        return self.agent.proc.pid

    def close(self) -> None:
        self.agent.kill()
        self.desktop.close()

    def mine(self, request) -> bool:
        bearers = {"Bearer " + a.token for a in self.accounts}
        return any(k.lower() == "authorization" and v in bearers for k, v in request["headers"])

    def settled(self) -> bool:
        """Every account joined its realtime channel, reconciled twice and claimed after that."""
        if not self.agent.alive():
            raise AssertionError(f"kelvra-agent exited\n{self.agent.output()}")
        conns = [c for c in self.fake.realtime()["connections"] if not c["closed"]]
        if not all(any("realtime:" + a.computer["realtime"]["topic"] in c["topics"] for c in conns)
                   for a in self.accounts):
            return False
        reqs = self.fake.requests(since=self.since)
        return all(reconciled_and_claimed(reqs, a.token) for a in self.accounts)


class Window:
    """The counters of one agent over the window, every thread seen in it kept."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.first = threads(pid)
        self.last = dict(self.first)
        self.fewest = self.most = len(self.first)
        self.at_end: dict = {}

    def sample(self) -> None:
        now = threads(self.pid)
        self.last.update(now)
        self.fewest, self.most = min(self.fewest, len(now)), max(self.most, len(now))
        self.at_end = now

    def by_thread(self) -> list[tuple[int, str, int, int, float]]:
        """(tid, name, wake-ups, preempted, CPU ms) of every thread seen in the window."""
        rows = []
        for tid, (comm, run_ns, vol, invol) in sorted(self.last.items()):
            _, r0, v0, i0 = self.first.get(tid, (comm, 0, 0, 0))
            rows.append((tid, comm, vol - v0, invol - i0, (run_ns - r0) / 1e6))
        return rows

    def totals(self) -> tuple[int, float]:
        rows = self.by_thread()
        return sum(r[2] for r in rows), sum(r[4] for r in rows)

    def names_at_end(self) -> dict[str, int]:
        out: dict[str, int] = {}
        for comm, *_ in self.at_end.values():
            out[comm] = out.get(comm, 0) + 1
        return out


def ratio(a: float, b: float) -> float:
    return a / b if b else float("nan")


def spread(values: list[float], fmt: str = "{:.3f}") -> str:
    if len(values) == 1:
        return fmt.format(values[0])
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))} to {fmt.format(max(values))})"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=300, help="the idle window of each round")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--accounts", default="1", help="numbers of stored accounts, e.g. 1,2")
    ap.add_argument("--build", action="append", default=[], help="NAME=DIR, a Release build; repeat; "
                    "the first is the reference")
    ap.add_argument("--build-dir", help="the same as --build engine=DIR")
    ap.add_argument("--before-build-dir", help="the same as a second --build before=DIR")
    args = ap.parse_args()

    builds = [(b.split("=", 1)[0], os.path.abspath(b.split("=", 1)[1])) for b in args.build]
    if args.build_dir or not builds:
        builds.insert(0, ("engine", os.path.abspath(args.build_dir or os.path.join(REPO, "build", "bench"))))
    if args.before_build_dir:
        builds.append(("before", os.path.abspath(args.before_build_dir)))
    counts = [int(n) for n in args.accounts.split(",")]
    plan = [(name, d, n) for name, d in builds for n in counts]

    fake = FakeService(extra_args=["--exit-with-parent"]).start()
    results: list[list[tuple[Side, Window, dict, float]]] = []
    try:
        for r in range(args.rounds):
            k = r % len(plan)
            order = plan[k:] + plan[:k]
            sides = []
            try:
                for name, d, n in order:
                    sides.append(Side(name, os.path.join(d, "agent", "kelvra-agent"), n, fake))
                harness.wait_until("the agents to settle", lambda: all(s.settled() for s in sides), 180)
                time.sleep(5)  # the start's reports and claims are answered
                windows = [Window(s.pid) for s in sides]
                since = (fake.requests() or [{"seq": 0}])[-1]["seq"]
                t0 = time.monotonic()
                while time.monotonic() - t0 < args.seconds:
                    time.sleep(min(1.0, max(0.0, args.seconds - (time.monotonic() - t0))))
                    for w in windows:
                        w.sample()
                elapsed = time.monotonic() - t0
                calls = fake.requests(since=since)
                row = []
                for s, w in zip(sides, windows):
                    mine: dict[str, int] = {}
                    for c in calls:
                        if s.mine(c):
                            mine[c["endpoint"]] = mine.get(c["endpoint"], 0) + 1
                    row.append((s, w, mine, elapsed))
                results.append(row)
                wakes = ", ".join(f"{s.name} {w.totals()[0] / elapsed:.3f}/s" for s, w, _, _ in row)
                print(f"  round {r + 1}: {wakes}", file=sys.stderr, flush=True)
            finally:
                for s in sides:
                    s.close()
        report(results, builds, counts, args)
        return 0
    finally:
        fake.stop()


def report(results, builds, counts, args) -> None:
    print(f"\n{len(results)} round(s) of {args.seconds:.0f} s idle, every agent side by side; "
          f"load average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}\n")

    print("Per round (wake-ups per second, CPU ms in the window, threads at the end; service calls "
          "in the window):\n")
    print("| round | agent | wake-ups/s | CPU ms | threads at the end (fewest-most) | service calls |")
    print("|---|---|---|---|---|---|")
    per: dict[tuple[str, int], list] = {}
    for r, row in enumerate(results, start=1):
        for s, w, mine, elapsed in row:
            wk, cpu = w.totals()
            per.setdefault((s.build, s.n_accounts), []).append((wk / elapsed, cpu, w, mine))
            calls = ", ".join(f"{e} {n}" for e, n in sorted(mine.items())) or "none"
            print(f"| {r} | {s.name} | {wk / elapsed:.3f} | {cpu:.1f} | {len(w.at_end)} ({w.fewest}-{w.most}) | "
                  f"{calls} |")

    print("\nMedian (min to max) over the rounds:\n")
    print("| build | accounts | wake-ups/s | CPU ms per minute | threads at the end |")
    print("|---|---|---|---|---|")
    minutes = args.seconds / 60
    for name, _ in builds:
        for n in counts:
            v = per[(name, n)]
            print(f"| {name} | {n} | {spread([x[0] for x in v])} | {spread([x[1] / minutes for x in v], '{:.1f}')} | "
                  f"{spread([len(x[2].at_end) for x in v], '{:.0f}')} |")

    if len(counts) > 1:
        lo, hi = min(counts), max(counts)
        print(f"\nWhat {hi - lo} more account(s) add, same round ({hi} minus {lo} accounts; median (min to max)):\n")
        print("| build | wake-ups/s added | CPU ms per minute added |")
        print("|---|---|---|")
        added = {}
        for name, _ in builds:
            a, b = per[(name, hi)], per[(name, lo)]
            added[name] = [x[0] - y[0] for x, y in zip(a, b)]
            print(f"| {name} | {spread(added[name])} | "
                  f"{spread([(x[1] - y[1]) / minutes for x, y in zip(a, b)], '{:.1f}')} |")

    if len(builds) > 1:
        ref = builds[0][0]
        print(f"\nAgainst {ref}, same round (ratio of wake-ups per second and of CPU; median (min to max)):\n")
        print("| build | accounts | wake-ups ratio | CPU ratio |")
        print("|---|---|---|---|")
        for name, _ in builds[1:]:
            for n in counts:
                a, b = per[(name, n)], per[(ref, n)]
                print(f"| {name} / {ref} | {n} | {spread([ratio(x[0], y[0]) for x, y in zip(a, b)], '{:.2f}')} | "
                      f"{spread([ratio(x[1], y[1]) for x, y in zip(a, b)], '{:.2f}')} |")

    print("\nPer thread name, summed over the rounds (threads seen in the windows, wake-ups, CPU ms):\n")
    print("| agent | thread | threads seen | wake-ups | wake-ups/s | CPU ms |")
    print("|---|---|---|---|---|---|")
    total_s = sum(row[0][3] for row in results)
    for name, _ in builds:
        for n in counts:
            agg: dict[str, list] = {}
            for _, _, w, _ in per[(name, n)]:
                for _, comm, wk, _, cpu in w.by_thread():
                    a = agg.setdefault(comm, [0, 0, 0.0])
                    a[0] += 1
                    a[1] += wk
                    a[2] += cpu
            for comm, (seen, wk, cpu) in sorted(agg.items(), key=lambda kv: -kv[1][1]):
                print(f"| {name}, {n} | {comm} | {seen} | {wk} | {wk / total_s:.3f} | {cpu:.1f} |")

    print("\nThreads at the end of the last round, by name (/proc/PID/task/*/comm):\n")
    for s, w, _, _ in results[-1]:
        names = ", ".join(f"`{c}` {k}" for c, k in sorted(w.names_at_end().items()))
        print(f"- {s.name}: {len(w.at_end)}: {names}")


if __name__ == "__main__":
    sys.exit(main())
