#!/usr/bin/python3
"""What an idle agent costs: kelvra-agent started hidden with one stored account in a private
desktop, joined to its realtime channel, no jobs, for a while; per thread, the wake-ups (context
switches) and the CPU time from /proc.

    /usr/bin/python3 bench/engine_idle.py [--seconds 300] [--build-dir DIR] [--before-build-dir DIR]

With --before-build-dir the kelvra-agent of another build runs beside it over the same minutes
(its own account), so both see the same machine. The counters are read once the engine has
settled (reconciled and claimed after joining) and again at the end:
  wake-ups  voluntary context switches (the thread went to sleep and was woken); involuntary
            ones (preempted while running) are shown apart
  CPU       the scheduler's run time of the thread (/proc/.../schedstat, nanoseconds)
The fake service answers the realtime heartbeats; the service heartbeat interval is the
session's (the fake's default). Needs no root: no job is printed.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fake_service"))

from fake_service import FakeService  # noqa: E402
import harness  # noqa: E402
from harness import Account, Agent, Desktop  # noqa: E402


def threads(pid: int) -> dict:
    out = {}
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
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
        except FileNotFoundError:
            continue
        out[int(tid)] = (comm, run_ns, vol, invol)
    return out


class Side:
    def __init__(self, name: str, fake: FakeService, agent: str) -> None:
        self.name = name
        self.fake = fake
        self.desktop = Desktop()
        self.desktop.write_config(fake.base_url, fake.anon_key)
        self.account = Account(fake, self.desktop)
        self.agent = Agent(self.desktop, agent)
        self.agent.start()

    def close(self) -> None:
        self.agent.kill()
        self.desktop.close()

    def settled(self) -> bool:
        topic = "realtime:" + self.account.computer["realtime"]["topic"]
        joined = any(topic in c["topics"] and not c["closed"] for c in self.fake.realtime()["connections"])
        return joined


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--before-build-dir")
    args = ap.parse_args()

    def agent_of(d):
        return os.path.join(os.path.abspath(d), "agent", "kelvra-agent")

    fake = FakeService(extra_args=["--exit-with-parent"]).start()
    sides = []
    try:
        sides.append(Side("engine", fake, agent_of(args.build_dir)))
        if args.before_build_dir:
            sides.append(Side("before", fake, agent_of(args.before_build_dir)))
        harness.wait_until("the engines to join their realtime channels", lambda: all(s.settled() for s in sides), 60)
        time.sleep(5)  # the start's reconciliations and claims are over
        first = {s.name: threads(s.agent.proc.pid) for s in sides}
        since = (fake.requests() or [{"seq": 0}])[-1]["seq"]
        t0 = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - t0
        last = {s.name: threads(s.agent.proc.pid) for s in sides}
        calls = fake.requests(since=since)
        print(f"\nidle for {elapsed:.0f} s, one account each\n")
        for s in sides:
            bearer = "Bearer " + s.account.token
            mine = {}
            for r in calls:
                if any(k.lower() == "authorization" and v == bearer for k, v in r["headers"]):
                    mine[r["endpoint"]] = mine.get(r["endpoint"], 0) + 1
            print(f"{s.name}: service calls in the window (the engine's own timers): "
                  + (", ".join(f"{e} {n}" for e, n in sorted(mine.items())) or "none")
                  + f"; realtime heartbeats about {elapsed / 25:.0f}")
        print()
        print("| engine | thread | wake-ups | wake-ups/s | preempted | CPU ms |")
        print("|---|---|---|---|---|---|")
        for s in sides:
            a, b = first[s.name], last[s.name]
            tw = tc = 0.0
            for tid, (comm, run_ns, vol, invol) in b.items():
                c0, r0, v0, i0 = a.get(tid, (comm, 0, 0, 0))
                dv, dc = vol - v0, (run_ns - r0) / 1e6
                tw += dv
                tc += dc
                print(f"| {s.name} | {tid - s.agent.proc.pid} {comm} | {dv} | {dv / elapsed:.3f} | {invol - i0} | "
                      f"{dc:.1f} |")
            print(f"| {s.name} | all | {tw:.0f} | {tw / elapsed:.3f} | | {tc:.1f} |")
        return 0
    finally:
        for s in sides:
            s.close()
        fake.stop()


if __name__ == "__main__":
    sys.exit(main())
