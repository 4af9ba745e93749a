"""Standalone demo: one account, one user, one pairing code, and a test job now and then.

Started by `server.py --demo`; prints each thing it does and what the agent does in return.
"""

from __future__ import annotations

import asyncio
import json
import time

import pairing_auth
from state import ServiceError, State

EMAIL = "demo@kelvra.test"
PASSWORD = "demo-password"
CODE = "123456"
QR_ACCEPT_AFTER = 5.0  # seconds the "phone" takes to accept a QR pairing


def say(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def seed(st: State) -> None:
    st.settings["code_ttl"] = 7 * 24 * 3600
    st.settings["qr_ttl"] = 600
    st.settings["authorize_auto_email"] = EMAIL
    st.add_account(EMAIL, name="Demo account")
    st.add_user(EMAIL, PASSWORD, st.account_of(EMAIL).id)
    # The demo's one code pairs every time: after an unpairing, and for every computer.
    pairing_auth.seed_code(st, EMAIL, CODE).reusable = True


def pick_printer(report) -> str | None:
    if not isinstance(report, list) or not report:
        return None
    for printer in report:
        if isinstance(printer, dict) and printer.get("is_default"):
            return printer.get("system_name")
    first = report[0]
    return first.get("system_name") if isinstance(first, dict) else None


async def run(app, interval: float) -> None:
    st: State = app["state"]
    seed(st)
    config = {"supabase_url": st.public_base, "anon_key": st.anon_key}
    say(f"fake Kelvra service (demo) on {st.public_base}")
    say(f"agent config.json: {json.dumps(config)}")
    say(f"pair with code {CODE}, or sign in as {EMAIL} / {PASSWORD}; browser sign-in completes by "
        f"itself; QR pairings are accepted after {QR_ACCEPT_AFTER:.0f} s")
    seen_qr: dict[str, float] = {}
    seen_history: dict[str, int] = {}
    seen_comp: dict[str, tuple] = {}
    next_job = time.monotonic() + min(interval, 5.0)
    n = 0
    while True:
        await asyncio.sleep(0.5)
        now = time.monotonic()
        for qr in list(st.qr.values()):
            if qr.state != "waiting":
                continue
            first = seen_qr.setdefault(qr.poll_secret, now)
            if first == now:
                say(f"QR pairing started with code {qr.code}")
            if now - first >= QR_ACCEPT_AFTER:
                try:
                    result = pairing_auth.accept_qr(st, EMAIL, qr.code)
                    say(f"QR pairing {qr.code} accepted as computer {result['computer_id']}")
                except ServiceError as e:  # expired meanwhile, or the account is full
                    say(f"QR pairing {qr.code} not accepted: {e}")
        for comp in list(st.computers.values()):
            key = (comp.revoked, comp.online, comp.printer_reports, comp.name)
            old = seen_comp.get(comp.id)
            if old != key:
                if old is None:
                    say(f"computer {comp.id} '{comp.name}' paired")
                if comp.revoked and (old is None or not old[0]):
                    say(f"computer {comp.id} removed")
                if old is not None and comp.online != old[1]:
                    say(f"computer {comp.id} is {'online' if comp.online else 'offline'}")
                if old is None or comp.printer_reports != old[2]:
                    if comp.printer_report is not None:
                        names = [p.get("system_name") for p in comp.printer_report if isinstance(p, dict)]
                        say(f"computer {comp.id} reports printers {names}")
                seen_comp[comp.id] = key
        for job in list(st.jobs.values()):
            done = seen_history.get(job.id, 0)
            for entry in job.history[done:]:
                extra = f" {json.dumps(entry['detail'])}" if entry.get("detail") else ""
                reason = f" ({entry['release_reason']})" if entry.get("release_reason") else ""
                say(f"job {job.id}: {entry['status']}{extra}{reason}")
            seen_history[job.id] = len(job.history)
        if now >= next_job:
            next_job = now + interval
            for comp in list(st.computers.values()):
                if comp.revoked:
                    continue
                printer = pick_printer(comp.printer_report)
                if printer is None:
                    continue
                n += 1
                job = st.add_job(comp, title=f"Kelvra demo page {n}", printer_system_name=printer,
                                 content=None)
                seen_history[job.id] = 0
                say(f"queued job {job.id} for printer '{printer}' on computer {comp.id}")
