"""The restart storm (`soak.py --storm`): jobs arrive steadily over the three accounts while the
soak's own cupsd is stopped and started every few seconds, then kept down for a long outage
while jobs are claimed. Every hand-over meets a spooler that goes away under it, so `lp` fails
in all the ways a restart makes it fail. The soak's checks hold at the end (printed once, one
final status each, nothing left in the spooler, the spool folder or the journals, no sanitizer
report), with a stricter rule for "uncertain": see `spooler_could_tell`.
"""

from __future__ import annotations

import threading
import time

from soak import FINAL, Soak, log


class Storm(Soak):
    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.restarts = 0
        self.storm_errors: list[str] = []
        self.phases: list[dict] = []
        self.last_progress = 0.0
        self.history_gaps: list[int] | None = None  # read once, at the checks

    def storm_size(self) -> int:
        """Small documents: the storm is about hand-overs, not bandwidth."""
        return self.rand.randint(2 * 1024, 128 * 1024)

    def send_next(self) -> str:
        account = self.accounts[len(self.jobs) % len(self.accounts)]
        return self.send(account, self.rand.choice(self.queues)[0], self.storm_size())

    def ended(self, ids: list[str]) -> bool:
        jobs = self.service_jobs()
        done = sum(jobs[i]["status"] in FINAL for i in ids)
        if time.monotonic() - self.last_progress > 30:  # a long phase says how far it is
            self.last_progress = time.monotonic()
            log(f"{done} of {len(ids)} ended, {self.restarts} restarts so far")
        return done == len(ids)

    def restart_spooler(self, down: float) -> None:
        """cupsd stopped, `down` seconds away, started again; a rig failure is kept for the
        checks and the start tried again, so that the spooler is never left stopped."""
        try:
            self.spooler.stop()
        except Exception as e:
            self.storm_errors.append(f"stopping cupsd: {e}")
        time.sleep(down)
        for attempt in range(5):
            try:
                self.spooler.start()
                self.restarts += 1
                return
            except Exception as e:
                self.storm_errors.append(f"starting cupsd (attempt {attempt + 1}): {e}")
                time.sleep(1)

    def storm(self, period: float, down: float, stop: threading.Event) -> None:
        while not stop.is_set():
            cycle = time.monotonic()
            self.restart_spooler(down)
            stop.wait(max(0.0, cycle + period - time.monotonic()))

    def flapping(self, name: str, count: int, period: float, down: float) -> None:
        """`count` jobs sent one every `--storm-gap` seconds while cupsd is stopped every `period`
        seconds for `down` seconds; the storm goes on until every job of the phase has ended,
        so that each of their hand-overs meets it."""
        log(f"== {name}: {count} jobs, cupsd down {down} s every {period} s")
        start, restarts = time.monotonic(), self.restarts
        stop = threading.Event()
        storm = threading.Thread(target=self.storm, args=(period, down, stop), daemon=True)
        storm.start()
        ids = []
        try:
            for _ in range(count):
                ids.append(self.send_next())
                time.sleep(self.args.storm_gap)
            self.wait(f"the {name} jobs to end in the storm", lambda: self.ended(ids), self.args.heal_timeout)
        finally:
            stop.set()
            storm.join()
        ended_in_storm = round(time.monotonic() - start, 1)
        self.wait_drained()
        self.phases.append({"phase": name, "jobs": count, "down_s": down, "every_s": period,
                            "restarts": self.restarts - restarts, "storm_s": ended_in_storm,
                            "wall_s": round(time.monotonic() - start, 1)})

    def outage(self, seconds: float, per_account: int = 2) -> None:
        """cupsd stopped for `seconds`; jobs sent at its start are claimed while it is away."""
        log(f"== outage: cupsd down for {seconds} s, {per_account} jobs per account")
        start = time.monotonic()
        try:
            self.spooler.stop()
        except Exception as e:
            self.storm_errors.append(f"stopping cupsd: {e}")
        try:
            ids = [self.send_next() for _ in range(per_account * len(self.accounts))]
            self.wait("the outage's jobs to be claimed", lambda: all(
                self.fake.job(i)["status"] != "queued" for i in ids), seconds)
            claimed = sum(self.fake.job(i)["status"] != "queued" for i in ids)
            time.sleep(max(0.0, start + seconds - time.monotonic()))
        finally:
            self.restart_spooler(0)
        self.wait_drained()
        self.phases.append({"phase": "outage", "jobs": len(ids), "down_s": seconds,
                            "claimed_while_down": claimed, "wall_s": round(time.monotonic() - start, 1)})

    def run(self) -> None:
        a = self.args
        self.setup()
        if not self.wait("cupsd to save its queues", self.spooler.saved, 120):
            self.storm_errors.append("cupsd did not save its queues: a restart would lose them")
        self.t0 = time.monotonic()
        self.flapping("flapping", a.storm_jobs, period=3.0, down=1.5)
        self.flapping("restarts", max(a.storm_jobs // 4, 6), period=4.0, down=0.0)
        self.outage(a.outage)
        self.settle()

    def spooler_could_tell(self, printed_as: set) -> str | None:
        """In the storm the agent is never killed, so it knows the tag of every hand-over it
        made, and the spooler is never away for long: "uncertain" is a genuine can't-tell only
        where the spooler's history has lost jobs. A job printed once whose spooler job is still
        listed was there when the agent looked (the history only ever loses jobs); a job never
        printed, with no job lost from the history, is one the spooler can say it does not
        hold (or holds unprinted)."""
        for queue, spooler_id in printed_as:
            if spooler_id in self.spooler.finished_ids(queue):
                return f"it lists the job's print {queue}-{spooler_id} as ended"
        if self.history_gaps is None:
            self.history_gaps = self.spooler.history_gaps()
        if not printed_as and not self.history_gaps:
            return "it has lost no job from its history, and none of this job's was printed"
        return None

    def check(self) -> list[str]:
        problems = super().check()
        problems += [f"storm: {e}" for e in self.storm_errors]
        return problems

    def figures(self) -> dict:
        figures = super().figures()
        for key in ("jobs_per_minute_without_faults", "heals"):
            figures.pop(key, None)
        figures["storm_restarts"] = self.restarts
        figures["storm_phases"] = self.phases
        figures["spooler_history_gaps"] = len(self.spooler.history_gaps())
        return figures
