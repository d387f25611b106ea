"""zento.Client's part on routines and schedules (the server's commands routines, routine, runs,
schedules... are methods of the client as they are):

    client.add_routine("daily", [{"experiment": "spectroscopy", "qubit": ["Q0", "Q1"]},
                                 {"experiment": "rabi", "qubit": ["Q0", "Q1"]}])
    client.run_routine("daily")                    # a progress bar per step; its RoutineOutcome
    client.add_schedule("daily", every="6h")       # or at="07:00"
    client.pause_schedule("daily"); client.remove_schedule("daily")"""
import time

from zento.client.errors import RoutineStopped, TaskFailed
from zento.client.outcome import RUN_ENDED, RoutineOutcome

POLL = 0.25   # s between looks at a run being followed


class RoutineClient:
    def add_routine(self, name, steps, replace=False):
        """Saves a routine of task bodies, run one after the other; replace: one of that name."""
        return self.call("addroutine", name, list(steps), replace)

    def remove_routine(self, name):
        return self.call("droproutine", name)

    def run_routine(self, name, priority=0, wait=True, progress=None):
        """Runs the routine. wait: follows each step's task with a progress bar (progress: the
        stream, default standard error) and answers the run's RoutineOutcome, raising
        RoutineStopped if it stopped; otherwise answers the run's id at once."""
        run = self.call("runroutine", name, priority)
        return self.follow(run, progress) if wait else run

    def follow(self, run, progress=None, bar=True, timeout=None):
        """Follows a run until it ends, each step's task as it comes."""
        deadline = None if timeout is None else time.monotonic() + timeout
        outcomes = []
        while True:
            found = self.call("runs", run=run)
            if not found:
                raise LookupError(f"no run {run} on this system")
            current = found[0]
            if len(current["tids"]) > len(outcomes):
                try:
                    outcomes.append(self.wait(current["tids"][len(outcomes)], progress, bar))
                except TaskFailed as failed:
                    outcomes.append(failed.outcome)
                continue
            if current["state"] in RUN_ENDED:
                break
            if deadline is not None and time.monotonic() > deadline:
                raise TimeoutError(f"Run[{run}] has not ended in {timeout} s")
            time.sleep(POLL)
        outcome = RoutineOutcome(run, current["routine"], current["state"], current["reason"], tuple(outcomes))
        if not outcome.ok:
            raise RoutineStopped(outcome)
        return outcome

    def add_schedule(self, routine, every=None, at=None, priority=10, name=""):
        """Runs the routine every interval ("6h") or at times of day ("07:00"; the server's time
        zone) as you, with the priority given; name: the schedule's (by default the routine's)."""
        return self.call("addschedule", routine, every or "", at or "", priority, name)

    def pause_schedule(self, name, paused=True):
        return self.call("pauseschedule", name, paused)

    def remove_schedule(self, name):
        return self.call("dropschedule", name)
