#!/usr/bin/python3
"""Footprint of the desktop agent, side by side with a minimal GTK 3 tray program and a bare
WebKitGTK window showing the same page, each under its own Xvfb, private session bus and HOME.

    KELVRA_BUILD_DIR=build/release /usr/bin/python3 bench/footprint.py [--idle 60] [--cpu 300]
        [--before-build-dir DIR] [--hidden-only]

Figures: PSS (and its anonymous part) from /proc/PID/smaps_rollup of a program and all its
descendants; CPU time (the scheduler's run time of every thread, /proc/.../schedstat) and
wake-ups (voluntary context switches) over an idle window, also per thread of the hidden agent;
the time from exec to the first heartbeat reaching the fake service. With --before-build-dir the
agent of another build runs hidden beside it over the same minutes (its own desktop and
accounts). Results go to standard output as Markdown tables."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_service"))
from fake_service import FakeService  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.modules.pop("conftest", None)
from conftest import Desktop, agent_binary, wait_for  # noqa: E402

def descendants(pid: int) -> list[int]:
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children: dict[int, list[int]] = {}
    for line in out.splitlines():
        p, pp = map(int, line.split())
        children.setdefault(pp, []).append(p)
    result, todo = [pid], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            result.append(c)
            todo.append(c)
    return result


def memory(pid: int) -> dict[str, int]:
    total = {"Pss": 0, "Pss_Anon": 0, "processes": 0}
    for p in descendants(pid):
        try:
            text = open(f"/proc/{p}/smaps_rollup").read()
        except OSError:
            continue
        total["processes"] += 1
        for line in text.splitlines():
            key, _, rest = line.partition(":")
            if key in ("Pss", "Pss_Anon"):
                total[key] += int(rest.split()[0])
    return total


def thread_counters(pid: int) -> dict[tuple[int, int], tuple[str, int, int]]:
    """(process, thread) -> (name, run time in ns, voluntary context switches), over the program
    and its descendants."""
    out = {}
    for p in descendants(pid):
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tids:
            base = f"/proc/{p}/task/{tid}"
            try:
                comm = open(base + "/comm").read().strip()
                run_ns = int(open(base + "/schedstat").read().split()[0])
                vol = 0
                for line in open(base + "/status"):
                    if line.startswith("voluntary_ctxt_switches"):
                        vol = int(line.split()[1])
            except (OSError, ValueError, IndexError):
                continue
            out[(p, int(tid))] = (comm, run_ns, vol)
    return out


def idle_cost(before: dict, after: dict) -> tuple[float, int, dict[str, list]]:
    """CPU seconds and wake-ups between two readings, in all and per thread name."""
    cpu, wakes, by_name = 0.0, 0, {}
    for key, (comm, run_ns, vol) in after.items():
        _, r0, v0 = before.get(key, (comm, 0, 0))
        dc, dv = (run_ns - r0) / 1e9, vol - v0
        cpu += dc
        wakes += dv
        row = by_name.setdefault(comm, [0, 0.0, 0])
        row[0] += 1
        row[1] += dc
        row[2] += dv
    return cpu, wakes, by_name


def mb(kb: int) -> str:
    return f"{kb / 1024:.1f}"


def compile_helper(name: str, packages: str, out_dir: str) -> str:
    out = os.path.join(out_dir, name)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages.split()], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["gcc", "-O2", "-o", out, os.path.join(HERE, "footprint", name + ".c"), *flags], check=True)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--cpu", type=float, default=300)
    ap.add_argument("--before-build-dir", help="also run this build's agent hidden, side by side")
    ap.add_argument("--hidden-only", action="store_true", help="skip the runs with the window shown")
    args = ap.parse_args()
    tools = os.path.join(os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build", "test")), "bench-footprint")
    os.makedirs(tools, exist_ok=True)
    min_tray = compile_helper("min_tray", "gtk+-3.0 ayatana-appindicator3-0.1", tools)
    bare_view = compile_helper("bare_webview", "gtk+-3.0 webkit2gtk-4.1", tools)
    rows = []

    fake = FakeService().start()
    agent_desk, tray_desk, view_desk, shown_desk = Desktop(), Desktop(), Desktop(), Desktop()
    before_desk = Desktop() if args.before_build_dir else None
    desks = [d for d in (agent_desk, before_desk, tray_desk, view_desk, shown_desk) if d]
    per_thread = []
    try:
        # Hidden at login with two paired accounts, next to the minimal tray program.
        hidden = [("agent", agent_desk, agent_binary())]
        if before_desk:
            hidden.append(("agent (before)", before_desk,
                           os.path.join(os.path.abspath(args.before_build_dir), "agent", "kelvra-agent")))
        procs = []
        for n, (name, desk, binary) in enumerate(hidden):
            fake.add_account(f"one{n}@kelvra.test")
            fake.add_account(f"two{n}@kelvra.test")
            desk.write_config(fake.base_url, fake.anon_key)
            first = desk.pair_with(fake, f"one{n}@kelvra.test")
            desk.pair_with(fake, f"two{n}@kelvra.test")
            desk.start_tray_watcher()
            t0 = time.monotonic()
            proc = subprocess.Popen([binary, "--hidden"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=desk.env)
            desk.procs.append(proc)
            wait_for(lambda: fake.computer(first["id"])["heartbeats"] > 0, timeout=60, what="first heartbeat")
            procs.append((name, desk, proc, time.monotonic() - t0))
        first_heartbeat = procs[0][3]
        tray_desk.start_tray_watcher()
        tray = subprocess.Popen([min_tray], env=tray_desk.env)
        tray_desk.procs.append(tray)
        time.sleep(args.idle)
        mem = [memory(p.pid) for _, _, p, _ in procs]
        t = memory(tray.pid)
        webs = [[n for n in d.child_processes(p.pid) if n.startswith("WebKit")] for _, d, p, _ in procs]
        c0 = [thread_counters(p.pid) for _, _, p, _ in procs]
        c0t = thread_counters(tray.pid)
        time.sleep(args.cpu)
        c1 = [thread_counters(p.pid) for _, _, p, _ in procs]
        ct, wt, _ = idle_cost(c0t, thread_counters(tray.pid))
        for (name, _, _, _), m, web, a0, a1 in zip(procs, mem, webs, c0, c1):
            ca, wa, by_name = idle_cost(a0, a1)
            rows.append((f"{name}, hidden, 2 accounts", m, f"{100 * ca / args.cpu:.3f}% ({1000 * ca:.0f} ms, "
                         f"{wa} wake-ups)", ", ".join(web) or "none"))
            per_thread.append((name, by_name))
        rows.append(("minimal GTK tray program", t, f"{100 * ct / args.cpu:.3f}% ({1000 * ct:.0f} ms, {wt} wake-ups)",
                     "none"))

        # The window shown, next to a bare WebKitGTK window with the same page.
        if args.hidden_only:
            return finish(first_heartbeat, rows, per_thread, args.cpu)
        shown_desk.start_tray_watcher()
        shown = shown_desk.start_agent()
        wait_for(lambda: shown_desk.window_state() == "viewable", what="window")
        view = subprocess.Popen([bare_view, os.path.join(ROOT, "ui")], env=view_desk.env)
        view_desk.procs.append(view)
        time.sleep(min(args.idle, 20))
        rows.append(("agent, window shown, no account", memory(shown.pid), "", "yes"))
        rows.append(("bare WebKitGTK window, same page", memory(view.pid), "", "yes"))
    finally:
        for d in desks:
            d.close()
        fake.stop()
    finish(first_heartbeat, rows, per_thread, args.cpu)


def finish(first_heartbeat, rows, per_thread, seconds) -> None:
    print(f"start to first heartbeat (hidden, exec to the service): {first_heartbeat:.2f} s\n")
    print("| program | processes | PSS MB | Pss_Anon MB | CPU idle | web process |")
    print("|---|---|---|---|---|---|")
    for name, m, cpu, web in rows:
        print(f"| {name} | {m['processes']} | {mb(m['Pss'])} | {mb(m['Pss_Anon'])} | {cpu} | {web} |")
    print(f"\nPer thread of the hidden agent, {seconds:.0f} s idle:\n")
    print("| agent | thread | threads | wake-ups | CPU ms |")
    print("|---|---|---|---|---|")
    for name, by_name in per_thread:
        for comm, (count, cpu, wakes) in sorted(by_name.items(), key=lambda kv: -kv[1][1]):
            print(f"| {name} | {comm} | {count} | {wakes} | {1000 * cpu:.1f} |")


if __name__ == "__main__":
    main()
