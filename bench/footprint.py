#!/usr/bin/python3
"""Footprint of the desktop agent, side by side with a minimal GTK 3 tray program and a bare
WebKitGTK window showing the same page, each under its own Xvfb, private session bus and HOME.

    KELVRA_BUILD_DIR=build/release /usr/bin/python3 bench/footprint.py [--idle 60] [--cpu 300]

Figures: PSS (and its anonymous part) from /proc/PID/smaps_rollup of a program and all its
descendants; CPU time from /proc/PID/stat over an idle window; the time from exec to the first
heartbeat reaching the fake service. Results go to standard output as a Markdown table."""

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
from conftest import Desktop, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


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


def cpu_seconds(pid: int) -> float:
    total = 0
    for p in descendants(pid):
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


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
    args = ap.parse_args()
    tools = os.path.join(os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build", "test")), "bench-footprint")
    os.makedirs(tools, exist_ok=True)
    min_tray = compile_helper("min_tray", "gtk+-3.0 ayatana-appindicator3-0.1", tools)
    bare_view = compile_helper("bare_webview", "gtk+-3.0 webkit2gtk-4.1", tools)
    rows = []

    fake = FakeService().start()
    agent_desk, tray_desk, view_desk, shown_desk = Desktop(), Desktop(), Desktop(), Desktop()
    try:
        # Hidden at login with two paired accounts, next to the minimal tray program.
        fake.add_account("one@kelvra.test")
        fake.add_account("two@kelvra.test")
        agent_desk.write_config(fake.base_url, fake.anon_key)
        first = agent_desk.pair_with(fake, "one@kelvra.test")
        agent_desk.pair_with(fake, "two@kelvra.test")
        for d in (agent_desk, tray_desk):
            d.start_tray_watcher()
        t0 = time.monotonic()
        agent = agent_desk.start_agent("--hidden")
        wait_for(lambda: fake.computer(first["id"])["heartbeats"] > 0, timeout=60, what="first heartbeat")
        first_heartbeat = time.monotonic() - t0
        tray = subprocess.Popen([min_tray], env=tray_desk.env)
        tray_desk.procs.append(tray)
        time.sleep(args.idle)
        a, t = memory(agent.pid), memory(tray.pid)
        web = [n for n in agent_desk.child_processes(agent.pid) if n.startswith("WebKit")]
        c0a, c0t = cpu_seconds(agent.pid), cpu_seconds(tray.pid)
        time.sleep(args.cpu)
        ca, ct = cpu_seconds(agent.pid) - c0a, cpu_seconds(tray.pid) - c0t
        rows.append(("agent, hidden, 2 accounts", a, f"{100 * ca / args.cpu:.3f}%", ", ".join(web) or "none"))
        rows.append(("minimal GTK tray program", t, f"{100 * ct / args.cpu:.3f}%", "none"))

        # The window shown, next to a bare WebKitGTK window with the same page.
        shown_desk.start_tray_watcher()
        shown = shown_desk.start_agent()
        wait_for(lambda: shown_desk.window_state() == "viewable", what="window")
        view = subprocess.Popen([bare_view, os.path.join(ROOT, "ui")], env=view_desk.env)
        view_desk.procs.append(view)
        time.sleep(min(args.idle, 20))
        rows.append(("agent, window shown, no account", memory(shown.pid), "", "yes"))
        rows.append(("bare WebKitGTK window, same page", memory(view.pid), "", "yes"))
    finally:
        for d in (agent_desk, tray_desk, view_desk, shown_desk):
            d.close()
        fake.stop()

    print(f"start to first heartbeat (hidden, exec to the service): {first_heartbeat:.2f} s\n")
    print("| program | processes | PSS MB | Pss_Anon MB | CPU idle | web process |")
    print("|---|---|---|---|---|---|")
    for name, m, cpu, web in rows:
        print(f"| {name} | {m['processes']} | {mb(m['Pss'])} | {mb(m['Pss_Anon'])} | {cpu} | {web} |")


if __name__ == "__main__":
    main()
