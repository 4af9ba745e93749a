#!/usr/bin/python3
"""The job engine's own cost per job, end to end: the real engine (engine_runner), the fake
service and a CUPS rig queue, one 1 MiB job at a time.

For each job: from the service writing the "jobs" broadcast frame (its frame log's time) to the
real `lp` returning (bench/e2e_lp/lp, first on the runner's PATH, logs its start and end). Then,
in the same run, the parts no engine can avoid, measured directly: three round trips to the same
service endpoints the engine called before `lp`, the 1 MiB download, two fsync'ed 4 KB file
rewrites in the data folder (the journal's way: write, fsync, rename), and one `lp` of the same
file to the same queue with the engine's arguments.

    sudo /usr/bin/python3 bench/engine_e2e.py [--jobs N] [--warmup N] [--build-dir DIR]

Needs root (the rig adds a queue) and engine_runner built in DIR (default build/bench-e2e).
"""

from __future__ import annotations

import argparse
import http.client
import hashlib
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fake_service"))

from fake_service import API, FakeService  # noqa: E402
import harness  # noqa: E402
from harness import Account, Scenario, cups_available  # noqa: E402

MIB = 1 << 20
LP_WRAPPER_DIR = os.path.join(HERE, "e2e_lp")


def ms(seconds: float) -> float:
    return seconds * 1000.0


def pct(values: list[float], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, max(0, round(p / 100.0 * (len(s) - 1))))]


class Client:
    """Agent-API calls the way the engine makes them, one fresh connection each."""

    def __init__(self, fake: FakeService, token: str) -> None:
        self.fake = fake
        self.headers = {"apikey": fake.anon_key, "x-region": "eu-central-1", "authorization": "Bearer " + token,
                        "content-type": "application/json"}

    def call(self, method: str, path: str, body=None) -> tuple[int, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=10)
        try:
            data = None if body is None else json.dumps(body, separators=(",", ":")).encode()
            conn.request(method, path, body=data, headers=self.headers if method != "GET" or path.startswith(API)
                         else {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()


def rewrite(path: str, data: bytes) -> None:
    """The journal's rewrite: a temporary file written and fsync'ed, then renamed over."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)


def read_lp_log(path: str) -> list[tuple[float, float, int, str]]:
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        t0, t1, rc, args = (line + " ").split(" ", 3)
        out.append((float(t0), float(t1), int(rc), args.strip()))
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jobs", type=int, default=200)
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench-e2e"))
    ap.add_argument("--csv", help="write one line per job here")
    args = ap.parse_args()
    os.environ["KELVRA_BUILD_DIR"] = os.path.abspath(args.build_dir)

    why = cups_available()
    if why is not None:
        print(why, file=sys.stderr)
        return 1

    root = tempfile.mkdtemp(prefix="kelvra-bench-e2e-")
    fake = FakeService(extra_args=["--exit-with-parent"]).start()
    s = None
    try:
        s = Scenario(fake, root)
        parts_acc = Account(fake, os.path.join(root, "parts"))  # no engine: its jobs are ours to drive
        parts = Client(fake, parts_acc.token)
        lp_log = os.path.join(root, "lp.log")
        s.runner.start({"PATH": LP_WRAPPER_DIR + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                        "KELVRA_BENCH_LP_LOG": lp_log})
        s.wait_realtime_joined()
        s.wait_settled()

        rows = []
        total = args.warmup + args.jobs
        for i in range(total):
            rows.append(one_job(s, parts, parts_acc, lp_log, i))
            if (i + 1) % 20 == 0:
                print(f"  {i + 1}/{total} jobs", file=sys.stderr, flush=True)
        rows = rows[args.warmup:]
        report(rows, args)
        if args.csv:
            with open(args.csv, "w") as f:
                keys = list(rows[0].keys())
                f.write(",".join(keys) + "\n")
                for r in rows:
                    f.write(",".join(f"{r[k]:.3f}" if isinstance(r[k], float) else str(r[k]) for k in keys) + "\n")
        return 0
    finally:
        if s is not None:
            s.close()
        fake.stop()
        shutil.rmtree(root, ignore_errors=True)


def one_job(s: Scenario, parts: Client, parts_acc: Account, lp_log: str, i: int) -> dict:
    fake = s.fake
    since_frames = (fake.frames() or [{"seq": 0}])[-1]["seq"]
    since_reqs = (fake.requests() or [{"seq": 0}])[-1]["seq"]
    n_lp = len(read_lp_log(lp_log))

    job = fake.add_job(s.account.id, size=MIB, printer=s.queue.name, title=f"bench {i}")
    s.job_id = job["id"]
    lp_run = s.wait("lp to return for job " + job["id"],
                    lambda: (read_lp_log(lp_log)[n_lp:] or [None])[0], 30)
    s.wait_reported(30)  # one job at a time: the engine's work after lp stays out of the next one

    frame = next(f for f in fake.frames(since_frames) if f["type"] == "out:text" and '"event":"jobs"' in f["data"]
                 and job["id"] in f["data"])
    t_bcast = frame["time"]
    lp_start, lp_end, lp_rc, lp_args = lp_run
    assert lp_rc == 0, lp_args
    reqs = [r for r in fake.requests(since=since_reqs) if t_bcast <= r["time"] <= lp_start]
    calls = [(r["method"], r["endpoint"], r["path"], json.loads(r["body"]) if r["body"] else None) for r in reqs]

    row = {"e2e": ms(lp_end - t_bcast), "lp_engine": ms(lp_end - lp_start),
           "bcast_to_first_req": ms(reqs[0]["time"] - t_bcast) if reqs else float("nan"),
           "last_req_to_lp": ms(lp_start - reqs[-1]["time"]) if reqs else float("nan"),
           "timeline": " ".join(f"{r['endpoint']}@{ms(r['time'] - t_bcast):.2f}" for r in reqs),
           "calls": " ".join(f"{m}:{e}" + (f"={b['status']}" if b and "status" in b else "") for m, e, _, b in calls)}

    row.update(measure_parts(s, parts, parts_acc, calls, lp_args, i))
    return row


def measure_parts(s: Scenario, parts: Client, parts_acc: Account, calls, lp_args: str, i: int) -> dict:
    """The unavoidable parts, each measured on its own: the same agent-API calls the engine made
    before lp (on a job of a computer no engine runs for), the download, two rewrites, one lp."""
    fake = s.fake
    job = fake.add_job(parts_acc.id, size=MIB, printer=s.queue.name, title=f"parts {i}")
    rt = 0.0
    n_rt = 0
    claimed = None
    for method, endpoint, path, body in calls:
        if endpoint == "/jobs/claim":
            # The engine's later claims (answered with no job: the queue is empty) are replayed
            # too, the same way.
            t0 = time.monotonic()
            st, raw = parts.call("POST", API + "/jobs/claim", {})
            rt += time.monotonic() - t0
            assert st == 200, raw
            got = json.loads(raw)["job"]
            if claimed is None:
                claimed = got
                assert claimed and claimed["id"] == job["id"], (raw, calls)
            else:
                assert got is None, raw
        elif endpoint and endpoint.startswith("/jobs/{}/") and claimed is not None:
            b = dict(body or {})
            b["claim_token"] = claimed["claim_token"]
            t0 = time.monotonic()
            st, raw = parts.call(method, API + endpoint.replace("{}", claimed["id"]), b)
            rt += time.monotonic() - t0
            assert st == 200, (endpoint, st, raw)
        else:
            continue
        n_rt += 1
    assert claimed is not None, calls

    url = urllib.parse.urlsplit(claimed["download_url"])
    t0 = time.monotonic()
    st, doc = parts.call("GET", url.path + "?" + url.query)
    download = time.monotonic() - t0
    assert st == 200 and len(doc) == MIB, (st, len(doc))

    journal = os.path.join(parts_acc.data_dir, "journal-bench.json")
    block = (b"x" * 4095) + b"\n"
    t0 = time.monotonic()
    rewrite(journal, block)
    rewrite(journal, block)
    fsyncs = time.monotonic() - t0

    # The engine's own lp arguments, with our copy of the document in place of its file.
    words = shlex.split(lp_args)
    doc_path = os.path.join(parts_acc.data_dir, f"bench-{i}.pdf")
    # Not one of the parts above, shown beside them: the engine keeps the download in a file
    # and checks its length and SHA-256 before asking to send; the same done here.
    t0 = time.monotonic()
    with open(doc_path, "wb") as f:
        f.write(doc)
    with open(doc_path, "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == claimed["file_sha256"]
    file_checks = time.monotonic() - t0
    argv = ["/usr/bin/lp"] + [w for w in words[:-1]] + [doc_path]
    t0 = time.monotonic()
    done = subprocess.run(argv, capture_output=True, env={**os.environ, "LC_ALL": "C"})
    lp = time.monotonic() - t0
    assert done.returncode == 0, done.stderr
    os.unlink(doc_path)

    # What the wrapper itself adds before it starts the real lp (bash starting up): from just
    # before the spawn to the wrapper's start mark, with /bin/true as its "lp".
    wlog = os.path.join(parts_acc.data_dir, "wrapper.log")
    t_spawn = time.time()
    subprocess.run([os.path.join(LP_WRAPPER_DIR, "lp")], env={**os.environ, "KELVRA_BENCH_REAL_LP": "/bin/true",
                                                               "KELVRA_BENCH_LP_LOG": wlog})
    wrapper_lead = read_lp_log(wlog)[-1][0] - t_spawn
    os.unlink(wlog)

    # Finish the parts job so the next claim of this computer gets the next one.
    st, raw = parts.call("POST", API + f"/jobs/{claimed['id']}/status",
                         {"claim_token": claimed["claim_token"], "status": "failed",
                          "detail": {"error_code": "printer_error", "error_message": "bench"}})
    return {"n_rt": n_rt, "round_trips": ms(rt), "download": ms(download), "fsyncs": ms(fsyncs), "lp": ms(lp),
            "parts": ms(rt + download + fsyncs + lp), "wrapper_lead": ms(wrapper_lead),
            "file_checks": ms(file_checks)}


def report(rows: list[dict], args) -> None:
    def line(name, key):
        v = [r[key] for r in rows]
        print(f"| {name} | {statistics.median(v):.2f} | {pct(v, 90):.2f} |")

    for r in rows:
        r["overhead"] = r["e2e"] - r["parts"]
        r["overhead_adj"] = r["overhead"] - r["wrapper_lead"]
    print(f"\n{len(rows)} jobs of 1 MiB (after {args.warmup} warm-up jobs); engine calls before lp: "
          f"{sorted(set(r['calls'] for r in rows))}; times in ms\n")
    print("| figure | median | p90 |")
    print("|---|---|---|")
    line("end to end: \"jobs\" frame written -> real lp returned", "e2e")
    line("  of which the engine's lp run", "lp_engine")
    line("  frame written -> first request at the service", "bcast_to_first_req")
    line("  last request at the service -> lp started", "last_req_to_lp")
    line("parts: service round trips", "round_trips")
    line("parts: 1 MiB download", "download")
    line("parts: two fsync'ed 4 KB rewrites", "fsyncs")
    line("parts: one lp", "lp")
    line("sum of parts", "parts")
    line("(not in the sum) writing the 1 MiB file and its SHA-256 check", "file_checks")
    line("overhead (end to end - sum of parts, per job)", "overhead")
    line("wrapper lead-in (spawn of bench/e2e_lp/lp -> its start mark)", "wrapper_lead")
    line("overhead without the wrapper's lead-in", "overhead_adj")
    e2e = statistics.median(r["e2e"] for r in rows)
    parts = statistics.median(r["parts"] for r in rows)
    print(f"\nmedian end to end - median sum of parts = {e2e - parts:.2f} ms")


if __name__ == "__main__":
    sys.exit(main())
