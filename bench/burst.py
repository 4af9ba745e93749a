#!/usr/bin/python3
"""A burst of jobs end to end through the real agent, beside the serial floor of the same jobs.

    sudo /usr/bin/python3 bench/burst.py --build NAME=DIR [--build NAME=DIR ...] [--jobs N]
                                         [--runs R] [--layouts 1x1,2x2] [--size BYTES]
                                         [--one-by-one] [--print-delay SECONDS]

For each layout (accounts x printers: "1x1", "2x2") and each of R rounds, every contestant runs
once, in the order given (alternating builds: main, new, main, new, ...):
  NAME     the kelvra-agent of DIR, started hidden in a fresh private desktop on A stored accounts
           (fresh journals), one rig queue per printer, settled on its realtime channel; then N
           jobs are pushed to the fake service one after another as fast as it takes them (each
           push broadcasts "jobs"), spread evenly over the accounts and, within an account,
           over the printers. Timed from the first push to the last final status arriving at
           the service (its request log). Per job: the time from "printed by CUPS" (the rig's
           back end finished writing the document: the file's modification time) to its final
           status arriving at the service. With --one-by-one each job is pushed only once the
           previous one's final status is in: one job at a time, the lone job's end.
           --print-delay S makes the rig's back end take S seconds to print each job.
  floor    e2e_floor of the first build (bench/e2e_floor.cpp): the same N jobs on the same
           number of printers, done one after another on one thread (claim, journal write,
           printer check, download with the flush, checks, "sending", journal write, lp, final
           status); each job is handed to it as soon as it is pushed. Timed the same way, from
           the first push to the last final status at the service. It does not wait for CUPS to
           print: that wait is the engine's own cost.
Between contestants the spooler is left to finish every job. lp is the native wrapper
<first build>/bench/e2e_lp/lp first on every PATH, as in engine_e2e.py.

Needs root (the CUPS rig adds queues) and, in each DIR, agent/kelvra-agent; in the first DIR also
bench/e2e_floor and bench/e2e_lp (Release, -DKELVRA_BENCH=ON).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import engine_e2e  # noqa: E402  (its sys.path set-up brings in the harness and the fake service)
from engine_e2e import (API, FakeService, harness, last_seq, path_with_wrapper, pct, read_lp_log,  # noqa: E402
                        start_printing_bench)
from harness import Account, Agent, Desktop, Queue  # noqa: E402

FINALS = set(harness.FINAL_STATUSES)


def finals_at_service(fake: FakeService, since: int) -> dict[str, float]:
    """Job id -> arrival time of its first final status report after request `since`."""
    out: dict[str, float] = {}
    for r in fake.requests(since=since):
        path = r.get("path") or ""
        if not (path.startswith(API + "/jobs/") or path.startswith("/jobs/")) or not path.endswith("/status"):
            continue
        try:
            status = json.loads(r["body"] or "{}").get("status")
        except ValueError:
            continue
        if status in FINALS:
            job_id = path.rsplit("/", 2)[-2]
            out.setdefault(job_id, r["time"])
    return out


def plan(n: int, accounts: list, queues: list) -> list[tuple[object, object]]:
    """(account, queue) for each of n jobs: round robin over the accounts, and within each
    account round robin over the queues."""
    out = []
    for i in range(n):
        a = i % len(accounts)
        q = (i // len(accounts)) % len(queues)
        out.append((accounts[a], queues[q]))
    return out


def printed_times(queues: list, sha_of: dict[str, str]) -> dict[str, float]:
    """Service job id -> when the rig's back end finished writing its document."""
    by_sha = {sha: job for job, sha in sha_of.items()}
    out = {}
    for q in queues:
        for name in q.documents():
            path = os.path.join(q.out_dir, name)
            with open(path, "rb") as f:
                sha = hashlib.sha256(f.read()).hexdigest()
            if sha in by_sha:
                out[by_sha[sha]] = os.stat(path).st_mtime
    return out


def wait_idle(queues: list) -> None:
    harness.wait_until("the spooler to be idle", lambda: all(not q.pending_jobs() for q in queues), 300, interval=0.2)


def engine_run(fake: FakeService, agent_bin: str, wrapper_build: str, n: int, n_accounts: int, n_printers: int,
               size: int, label: str, one_by_one: bool = False, print_delay: float = 0) -> dict:
    desktop = Desktop()
    desktop.write_config(fake.base_url, fake.anon_key)
    queues = [Queue() for _ in range(n_printers)]
    if print_delay > 0:  # the rig's back end takes this long to print each job
        for q in queues:
            q.set_mode("delay", str(print_delay))
    accounts = [Account(fake, desktop) for _ in range(n_accounts)]
    agent = Agent(desktop, agent_bin)
    try:
        since = last_seq(fake)
        agent.start({"PATH": path_with_wrapper(wrapper_build),
                     "KELVRA_BENCH_LP_LOG": os.path.join(desktop.tmp, "lp.log")})
        topics = ["realtime:" + a.computer["realtime"]["topic"] for a in accounts]

        def joined():
            conns = [c for c in fake.realtime()["connections"] if not c["closed"]]
            return all(any(t in c["topics"] for c in conns) for t in topics)
        harness.wait_until("the agent's realtime channels to join", joined, 120, agent.output)

        def settled():  # every account reconciled twice and claimed after that
            reqs = fake.requests(since=since)
            return all(engine_e2e.reconciled_and_claimed(reqs, a.token) for a in accounts)
        harness.wait_until("the agent to settle", settled, 120, agent.output)

        since = last_seq(fake)
        sha_of: dict[str, str] = {}
        t_first = time.time()
        for i, (acc, q) in enumerate(plan(n, accounts, queues)):
            job = fake.add_job(acc.id, size=size, printer=q.name, title=f"burst {label} {i}")
            sha_of[job["id"]] = job["file_sha256"]
            if one_by_one:  # the next job only once this one's final status is in
                harness.wait_until(f"the final status of job {i}", lambda: job["id"] in finals_at_service(fake, since),
                                   60, agent.output, interval=0.02)
        t_pushed = time.time()

        def all_final():
            finals = finals_at_service(fake, since)
            if agent.proc.poll() is not None:
                raise AssertionError(f"kelvra-agent exited\n{agent.output()}")
            return finals if all(j in finals for j in sha_of) else None
        finals = harness.wait_until(f"{n} final statuses", all_final, 60 + 2.0 * n, agent.output, interval=0.1)
        wait_idle(queues)
        printed = printed_times(queues, sha_of)
        statuses: dict[str, int] = {}
        for a in accounts:
            for j in fake.jobs(a.id):
                statuses[j["status"]] = statuses.get(j["status"], 0) + 1
        lag = [finals[j] - printed[j] for j in sha_of if j in printed]
        return {"total": max(finals.values()) - t_first, "push": t_pushed - t_first,
                "last_printed": max(printed.values()) - t_first if printed else float("nan"),
                "lag": lag, "statuses": statuses}
    finally:
        agent.kill()
        for q in queues:
            q.remove()
        desktop.close()


def floor_run(fake: FakeService, build: str, root: str, n: int, n_printers: int, size: int) -> dict:
    queues = [Queue() for _ in range(n_printers)]
    email = f"floor-{os.getpid()}-{time.monotonic_ns()}@example.test"
    fake.add_account(email)
    computer = fake.add_computer(email)
    data_dir = tempfile.mkdtemp(prefix="floor-", dir=root)
    proc = subprocess.Popen(
        [os.path.join(build, "bench", "e2e_floor"), "--api-url", fake.base_url + API, "--anon-key", fake.anon_key,
         "--token", computer["device_token"], "--data-dir", data_dir],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PATH": path_with_wrapper(build), "KELVRA_BENCH_LP_LOG": os.path.join(data_dir, "lp.log")})
    try:
        since = last_seq(fake)
        ids = []
        t_first = time.time()

        def feed():  # one "go" per pushed job, so the floor never claims before its job exists
            for i in range(n):
                job = fake.add_job(computer["id"], size=size, printer=queues[i % n_printers].name,
                                   title=f"burst floor {i}")
                ids.append(job["id"])
                proc.stdin.write("go\n")
                proc.stdin.flush()
        pusher = threading.Thread(target=feed)
        pusher.start()
        rows = []
        for _ in range(n):
            line = proc.stdout.readline()
            assert line, "e2e_floor stopped"
            rows.append(json.loads(line))
        pusher.join()
        finals = finals_at_service(fake, since)
        lp = read_lp_log(os.path.join(data_dir, "lp.log"))
        wait_idle(queues)
        return {"total": max(finals[j] for j in ids) - t_first,
                "lp_sum": sum(b - a for a, b, _ in lp)}
    finally:
        proc.stdin.close()
        proc.wait(30)
        for q in queues:
            q.remove()
        shutil.rmtree(data_dir, ignore_errors=True)


def spread(values: list[float]) -> str:
    if not values:
        return "-"
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def lag_summary(values: list[float]) -> str:
    ms = [v * 1000 for v in values]
    return (f"{statistics.median(ms):.0f} ms (quartiles {pct(ms, 25):.0f}-{pct(ms, 75):.0f}, "
            f"p90 {pct(ms, 90):.0f}, max {max(ms):.0f})")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="NAME=DIR, a Release build; repeat")
    ap.add_argument("--jobs", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--layouts", default="1x1,2x2")
    ap.add_argument("--size", type=int, default=engine_e2e.MIB)
    ap.add_argument("--json", help="write every run's figures here")
    ap.add_argument("--one-by-one", action="store_true",
                    help="push each job to an agent only once the previous one's final status is in")
    ap.add_argument("--print-delay", type=float, default=0,
                    help="seconds the rig's back end takes to print each job of an agent (its 'delay' mode)")
    args = ap.parse_args()
    builds = [(b.split("=", 1)[0], os.path.abspath(b.split("=", 1)[1])) for b in args.build]
    floor_build = builds[0][1]
    started = start_printing_bench(floor_build, "kelvra-bench-burst-")
    if started is None:
        return 1
    root, fake = started
    results: dict[str, dict[str, list]] = {}
    try:
        for layout in args.layouts.split(","):
            n_acc, n_prn = (int(x) for x in layout.split("x"))
            res = results.setdefault(layout, {})
            for r in range(args.runs):
                for name, build in builds:
                    row = engine_run(fake, os.path.join(build, "agent", "kelvra-agent"), floor_build, args.jobs,
                                     n_acc, n_prn, args.size, name, args.one_by_one, args.print_delay)
                    res.setdefault(name, []).append(row)
                    print(f"  {layout} round {r + 1} {name}: {row['total']:.2f} s (push {row['push']:.2f} s, "
                          f"last printed {row['last_printed']:.2f} s, {row['statuses']}), printed->final "
                          f"{lag_summary(row['lag'])}", file=sys.stderr, flush=True)
                row = floor_run(fake, floor_build, root, args.jobs, n_prn, args.size)
                res.setdefault("floor", []).append(row)
                print(f"  {layout} round {r + 1} floor: {row['total']:.2f} s (lp alone {row['lp_sum']:.2f} s)",
                      file=sys.stderr, flush=True)
        report(results, args, builds)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f)
        return 0
    finally:
        fake.stop()
        shutil.rmtree(root, ignore_errors=True)


def report(results: dict, args, builds) -> None:
    print(f"\n{args.jobs} jobs of {args.size} bytes per burst, {args.runs} rounds; median (min-max) over rounds; "
          f"load average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}\n")
    print("| layout | contestant | first push to last final (s) | ratio to the floor, same round | "
          "last printed by CUPS (s) | printed by CUPS -> final at the service, all jobs |")
    print("|---|---|---|---|---|---|")
    for layout, res in results.items():
        floor = res["floor"]
        for name, _ in builds:
            rows = res[name]
            ratios = [a["total"] / b["total"] for a, b in zip(rows, floor)]
            print(f"| {layout} | {name} | {spread([x['total'] for x in rows])} | {spread(ratios)} | "
                  f"{spread([x['last_printed'] for x in rows])} | {lag_summary([v for x in rows for v in x['lag']])} |")
        print(f"| {layout} | floor | {spread([x['total'] for x in floor])} | 1 | - | "
              f"(lp alone {spread([x['lp_sum'] for x in floor])} s) |")


if __name__ == "__main__":
    sys.exit(main())
