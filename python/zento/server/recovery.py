"""After a crash, the tasks the server was running or ending: each is settled in the journal, the
index and its data file, so that its row points to a group that is there.

A task whose group was saved whole (the crash came after its save, before the journal recorded
its end) ends as that group says. Any other failed (or stays canceled): its group gets the task's
information with the reason, as the group of a task that fails while running does; the steps it
had in memory are gone, and the save that was cut off has been rolled back by the recorder."""
from orvane.bases import STATES
from orvane.recorder import Storage

INTERRUPTED = "the server stopped while the task ran"


def settle(server, entry):
    """Settles the journal `entry` of a task cut off by a crash; answers the state it ends in."""
    tid = entry["tid"]
    rows = server.database.execute("SELECT ID, FILENAME, DATASET FROM task WHERE TID = ?", [tid])
    meta = saved_meta(*rows[0][1:]) if rows else None
    if meta is not None:
        server.database.replace(rows[0][0], ["STATUS", "FINISHED", "COMMITTED"],
                                [meta["status"], meta["finished"], meta["committed"]])
        server.finalize({"meta": meta})
        return server.journal.entry(tid)["state"]
    state = STATES.CANCELED if entry["state"] == STATES.CANCELED else STATES.FAILED
    reason = entry["reason"] or INTERRUPTED
    server.log.warning(f"Task[{tid}] {state.lower()}: {reason}")
    server.journal_end(tid, state, reason)
    recorder = server.recorder
    recorder.initialize(tid, entry["name"], entry["user"], entry["priority"], entry["system"],
                        task=entry["body"], keep=True)
    for row in recorder.start(tid, {"system": entry["system"]}):  # none when its row is taken again
        server.database.insert(row)
    recorder.vault[tid].status = state
    update = recorder.save(tid, error=reason)[1]
    if update:
        server.database.replace(*update)
    return state


def saved_meta(filename, group):
    """The meta of a group saved whole, or None."""
    try:
        return Storage.read(filename, group)["meta"]
    except (KeyError, OSError):
        return None
