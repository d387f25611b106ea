"""The runner of routines: a thread of the server that submits each run's steps one after the
other, the next once the one before has finished and written its fit into the registry, so that
later steps read what earlier ones wrote; a step that fails, is canceled, or whose fit failed or
was held back stops the run with the reason. It also starts the runs of the schedules whose time
has come, as their owners."""
import threading
import time

from orvane.bases.taskdef import STATES

from zento.client.outcome import ENDED

POLL = 1.0     # s between looks when nothing pokes the runner


def stop_reason(entry):
    """Why a routine cannot go on after its step's task ended as the journal `entry` says; ""
    when it can."""
    if entry["state"] != STATES.FINISHED:
        return f"{entry['state'].lower()}: {entry['reason']}" if entry["reason"] else entry["state"].lower()
    result = entry["result"] or {}
    parts = result["qubits"].items() if "qubits" in result else [("", result)]
    for qubit, analysis in parts:
        where = f"{qubit}: " if qubit else ""
        if analysis.get("error"):
            return f"{where}no fit: {analysis['error']}"
        if analysis.get("held"):
            return f"{where}fit held back: {analysis['held']}"
    return ""


class Runner:
    def __init__(self, server):
        """server: what submits tasks (queue_task), journals them (journal), knows the rights
        (may_write) and keeps the routines, runs and schedules."""
        self.server = server
        self._wake = threading.Event()
        self._stopped = threading.Event()
        self._lock = threading.Lock()      # one pass at a time: a run's next step is submitted once
        self._thread = None

    def start(self):
        self._stopped.clear()
        self._thread = threading.Thread(target=self._loop, name="R/Routines", daemon=True)
        self._thread.start()

    def stop(self):
        self._stopped.set()
        self._wake.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(10)

    def poke(self):
        """Something changed: a task ended, a run or a schedule was added."""
        self._wake.set()

    def run(self, system, routine, user, priority, schedule=""):
        """Starts a run of the routine as the user; answers its id. Its first step is submitted
        at once: a step the server refuses ends the run with the reason."""
        steps = self.server.routines.require(system, routine)["steps"]
        run = self.server.runs.start(system, routine, user, schedule, priority, steps)
        self.advance(self.server.runs.get(run))
        return run

    def _loop(self):
        while not self._stopped.is_set():
            try:
                for run in self.server.runs.running():
                    self.advance(run)
                self._fire(time.time())
            except Exception as error:  # the database or a task failing here must not end the loop
                self.server.log.error(f"routine runner: {type(error).__name__}: {error}")
            soonest = self.server.schedules.soonest()
            self._wake.wait(POLL if soonest is None else min(POLL, max(0.0, soonest - time.time())))
            self._wake.clear()

    def advance(self, run):
        """Submits the run's next step when the one before has finished well; ends the run when
        none is left, or with the reason it cannot go on."""
        with self._lock:
            run = self.server.runs.get(run["run"])
            if run["state"] != STATES.RUNNING:
                return
            tids, steps = run["tids"], run["steps"]
            if tids:
                entry = self.server.journal.entry(tids[-1])
                if entry is None or entry["state"] not in ENDED:
                    return
                why = stop_reason(entry)
                step = f"step {len(tids)} ({steps[len(tids) - 1].get('experiment')}, task {tids[-1]})"
                if why:
                    return self.server.runs.end(run["run"], "Stopped", f"{step}: {why}")
                if len(tids) == len(steps):
                    return self.server.runs.end(run["run"], STATES.FINISHED)
            try:
                tid = self.server.queue_task(run["user"], run["system"], steps[len(tids)], run["priority"],
                                             run["schedule"] or run["routine"])
            except (ValueError, LookupError, PermissionError) as error:
                return self.server.runs.end(run["run"], "Stopped", f"step {len(tids) + 1} refused: {error}")
            self.server.runs.submitted(run["run"], [*tids, tid])

    def _fire(self, now):
        for schedule in self.server.schedules.due(now):
            self.server.schedules.fired(schedule, now)
            system, name = schedule["system"], schedule["name"]
            if any(run["schedule"] == name and run["system"] == system for run in self.server.runs.running()):
                self.server.log.warning(f"schedule {name}: its last run still runs; this one is skipped")
                continue
            try:
                self.server.may_write(schedule["owner"], system)
                self.run(system, schedule["routine"], schedule["owner"], schedule["priority"], name)
            except (LookupError, PermissionError) as error:
                self.server.log.error(f"schedule {name}: cannot run routine {schedule['routine']}: {error}")
