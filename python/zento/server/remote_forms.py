"""The forms in which clients call the server's commands, where the factory's own method takes other
arguments or the server adds to it (zento.server.commands declares which command each one carries
out, and the gate has checked the caller and what the command works on first). Their signatures and
documentation texts are the ones clients see."""
from __future__ import annotations

from orvane.bases import STATES
from orvane.factory import QUEUES, STATUS

from zento.checks import integer
from zento.server.run_index import DEFAULT_PAGE

MAX_LISTED = 1000   # tasks one `tasks` answer lists


class RemoteForms:
    # -- reading ----------------------------------------------------------------------------------

    def who(self, user: str = "system"):
        """Who this connection is: "self" the user, "system" the system, "all" every connection (admin)"""
        return self.system(user)

    def messages(self, user: str = "") -> list:
        """The status entries of the caller's message queue (an administrator: of any)"""
        return list(self.msgqueue(user))

    def latest(self, user: str = "", profile: bool = False, *, within=None):
        """The newest status entry (of the caller's system); with user, takes the oldest entry of
        the caller's own queue; with profile, the time labels of the newest task's first steps
        (of the caller's system)"""
        newest = self.account.msgqueue(QUEUES.RUNTIME)
        if not (user or profile or "tid" in newest):
            return None  # no task has reported yet
        if profile and within is not None and newest.get("system") != within:
            return {}  # another system's task: how its steps went is not the caller's to see
        found = self.progress(user, profile)
        mine = found is None or found.get("system") == within
        return found if user or profile or within is None or mine else None

    def task_ids(self, full: bool = False, tid: int = 0, idx: int = 0, *, within=None):
        """The current task's id; full: the tasks in memory; tid: whether it is in memory; idx:
        (row, tid) of an index row; each of the caller's system"""
        found = self.getid(full, tid, idx)
        if within is None:
            return found
        if full:
            return {key: task for key, task in found.items() if task["system"] == within}
        if tid:
            return found and self._of_system(tid, within)
        if idx:
            return found if isinstance(found, tuple) and self._of_system(found[1], within) else None
        newest = self.account.msgqueue(QUEUES.RUNTIME)
        return found if "tid" not in newest or newest.get("system") == within else None

    def _of_system(self, tid, system):
        try:
            return self.track(tid)["system"] == system
        except (LookupError, TypeError):
            return False

    def record(self, tid: int, sid: int = -1, raw: bool = False) -> dict:
        """A task's record (from memory, else from the index); with sid, the information of one
        step (raw: its raw data)"""
        return self.track(tid, sid, raw)

    def results(self, tid: int, start: int = 0, stop: int = -1, meta: bool = False):
        """The step results of a task, from start up to stop (-1: all); meta: with the task's meta.
        A task no longer in memory is read back from its data file"""
        if tid in self.recorder.vault:
            return self.fetch(tid, start, stop, meta, chunk=False)
        saved = self.load(tid)
        if not isinstance(saved, dict):
            return saved   # the failure's text
        data = saved["data"]
        steps = [{key: values[index] for key, values in data.items()}
                 for index in range(min((len(values) for values in data.values()), default=0))]
        steps = steps[start:None if stop == -1 else stop]
        return (steps, saved["meta"]) if meta else steps

    def saved(self, tid: int, limit: int = 100):
        """A saved task's data, meta and body as read from its data file; tid 0: the newest
        `limit` index rows (admin)"""
        return self.load(tid, limit)

    def registry_at(self, stype: str = "dict", tid: int = 0, system: str = ""):
        """The registry now, or as the task tid ran against it"""
        return self.snapshot(stype, {}, tid, system)

    def changes(self, clear: bool = False, system: str = ""):
        """The registry's record of changes; clear empties it (needs the right to write)"""
        return self.history(clear, system)

    def journaled(self, tid: int):
        """A task's journal entry: its body, state, the reason it failed and the summary of its fit"""
        return self.journal.entry(tid)

    def tasks(self, limit: int = 20, open_only: bool = False, system: str = "", tid: int = 0, *,
              within=None) -> list:
        """The newest tasks of the caller's system (an administrator: of every system, or of
        `system`), oldest first: state ("Paused" for the running one while the pipeline is
        suspended), qubit, fit summary, registry updates, the commit they made, and steps done and
        planned and the seconds left while the server holds them; open_only: those waiting or
        running; tid: that task alone"""
        integer("limit", limit, 1, MAX_LISTED)
        integer("tid", tid, 0, 2**63 - 1)
        paused = self.manager.get("status", None) == STATUS.PENDING
        rows = []
        for entry in self.journal.recent(within or system, limit, open_only, tid):
            if paused and entry["state"] == STATES.RUNNING:
                entry["state"] = "Paused"  # the pipeline is suspended: its steps wait
            rows.append(self.task_row(entry))
        return rows

    def search(self, experiment: str = "", qubit: str = "", user: str = "", system: str = "", status: str = "",
               since: str = "", until: str = "", quantity: str = "", low=None, high=None,
               limit: int = DEFAULT_PAGE, cursor: str = "", *, within=None) -> dict:
        """The ended runs of the caller's system (an administrator: of every system, or of
        `system`), newest first, one row per task and qubit, that match every filter given: the
        experiment, qubit, user, system, status (Finished, Failed or Canceled), ended at or after
        `since` and before `until` (time stamps "2026-12-13 09:30", the server's local time), and
        a fitted quantity (or a registry path the run wrote) between `low` and `high`. At most
        `limit` runs (up to 500); answers {"runs", "next"}: pass "next" as the cursor for the
        page after, "" after the last. Each run carries its fitted values with their standard
        errors and the registry values it wrote"""
        return self.run_index.search(experiment, qubit, user, within or system, status, since, until,
                                     quantity, low, high, limit, cursor)

    # -- writing ----------------------------------------------------------------------------------

    def cancel_task(self, tid: int = 0) -> str:
        """Cancel one of the caller's own tasks, waiting or running (0: the current one)"""
        return self.cancel(self.named_task(tid))

    # -- administration ---------------------------------------------------------------------------

    def ask_shutdown(self, now: bool = False, wait: bool = False) -> str:
        """Stop the server: registries saved, memory log written, workers ended. While a task
        runs, now stops it (it ends failed) and wait lets it finish first, starting no other"""
        if now and wait:
            raise ValueError("shutdown takes now or wait, not both")
        running = self.running_task()
        if running is None or now:
            self.ask("shutdown")
            return "shutting down"
        if not wait:
            tid, step, size = running
            raise RuntimeError(f"Task[{tid}] is running ({step}/{size} steps): shutdown takes now=True to stop it "
                               f"or wait=True to let it finish first")
        return self.shut_down_after_task()

    def ask_reboot(self) -> str:
        """Stop the server and start the program again with the same arguments, on the same port"""
        self.ask("reboot")
        return "rebooting"

    def queue_row(self, operation: str, *args) -> None:
        """Queue an index row for the finishing loop: "insert" (values) or "replace" (row id,
        columns, values)"""
        # the finishing loop's other requests (saving a task) are the server's own
        if operation not in ("insert", "replace"):
            raise ValueError(f"execute takes 'insert' or 'replace', got {operation!r}")
        return self.execute(operation, *args)
