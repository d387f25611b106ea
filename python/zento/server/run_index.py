"""The index of ended tasks by what they found, for searching runs: one row per task and qubit
(a task on several qubits has one for each), and one per fitted quantity of that qubit (its value
and standard error) and per registry path the task wrote for it (the value written). Only finite
numbers are indexed. Rows are written as the journal records a task's end; writing them again
replaces them.

    run(ID          INTEGER PRIMARY KEY    (for copying the table in chunks)
        TID, QUBIT                         the task and one of its qubits, unique together
        EXPERIMENT, USER, SYSTEM, STATE TEXT
        SUBMITTED, ENDED TEXT              time stamps (the server's local time), as the journal's)
    run_value(ID INTEGER PRIMARY KEY
              TID ... ENDED                the run row's, every column
              KIND    TEXT                 "fit" or "registry"
              NAME    TEXT                 the fitted quantity, or the registry path written
              VALUE   REAL
              ERROR   REAL                 the fit's standard error; NULL for a registry value)

Searches answer the newest runs first, ordered by (ENDED, TID, QUBIT), a page at a time: the
cursor of a page is where the next one starts. A search by a quantity's value reads run_value
alone, which keeps its run's columns with each value for this: it walks that quantity's values
newest first and stops at a page, whatever share of them the bounds hold, and joins nothing."""
import math
import re
from datetime import datetime

from orvane.bases import STATES

from zento.checks import integer, is_qubit_name, number

TABLES = [
    "CREATE TABLE IF NOT EXISTS run (ID INTEGER PRIMARY KEY AUTOINCREMENT, TID INTEGER NOT NULL, "
    "QUBIT TEXT NOT NULL, EXPERIMENT TEXT NOT NULL, USER TEXT NOT NULL, SYSTEM TEXT NOT NULL, "
    "STATE TEXT NOT NULL, SUBMITTED TEXT NOT NULL, ENDED TEXT NOT NULL, UNIQUE (TID, QUBIT))",
    "CREATE TABLE IF NOT EXISTS run_value (ID INTEGER PRIMARY KEY AUTOINCREMENT, TID INTEGER NOT NULL, "
    "QUBIT TEXT NOT NULL, EXPERIMENT TEXT NOT NULL, USER TEXT NOT NULL, SYSTEM TEXT NOT NULL, "
    "STATE TEXT NOT NULL, SUBMITTED TEXT NOT NULL, ENDED TEXT NOT NULL, KIND TEXT NOT NULL, NAME TEXT NOT NULL, "
    "VALUE REAL NOT NULL, ERROR REAL, UNIQUE (TID, QUBIT, KIND, NAME))",
    # what people ask for: an experiment on a qubit over some time; a quantity within bounds;
    # everything of a system (what a user may see), or of the lab, over some time
    "CREATE INDEX IF NOT EXISTS run_experiment_qubit_ended ON run (EXPERIMENT, QUBIT, ENDED, TID)",
    "CREATE INDEX IF NOT EXISTS run_system_ended ON run (SYSTEM, ENDED, TID, QUBIT)",
    "CREATE INDEX IF NOT EXISTS run_ended ON run (ENDED, TID, QUBIT)",
    "CREATE INDEX IF NOT EXISTS run_value_name_ended ON run_value (NAME, ENDED, TID, QUBIT, VALUE)",
]
RUN_COLUMNS = ("ID", "TID", "QUBIT", "EXPERIMENT", "USER", "SYSTEM", "STATE", "SUBMITTED", "ENDED")
VALUE_COLUMNS = (*RUN_COLUMNS, "KIND", "NAME", "VALUE", "ERROR")
FIT, REGISTRY = "fit", "registry"
ENDED_STATES = (STATES.FINISHED, STATES.FAILED, STATES.CANCELED)
MAX_PAGE = 500            # runs one search answers
DEFAULT_PAGE = 50
MAX_NAME = 128            # characters of a name searched for
MAX_TIME = 40             # characters of a time stamp
TIME_FORMS = ("%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f")
CURSOR = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})/(\d{1,18})/(\w{1,32})")
FILTERS = (("experiment", "EXPERIMENT"), ("qubit", "QUBIT"), ("user", "USER"), ("system", "SYSTEM"),
           ("status", "STATE"))


class RunIndex:
    def __init__(self, db):
        """The index in `db`, whose tables the server's migrations make."""
        self.db = db

    # -- writing ----------------------------------------------------------------------------------

    def add(self, entry):
        """Indexes the journal `entry` of an ended task (body and result decoded), replacing what
        was indexed of it before. Values go in before the run rows that find them: a write cut off
        leaves nothing a search shows."""
        tid, body = entry["tid"], entry["body"]
        qubits = body.get("qubit", "Q0")
        qubits = [q for q in (qubits if isinstance(qubits, list) else [qubits]) if isinstance(q, str)]
        found = per_qubit(entry["result"] or {}, qubits)
        experiment = body.get("experiment", "")
        runs = {qubit: [tid, qubit, experiment if isinstance(experiment, str) else "", entry["user"], entry["system"],
                        entry["state"], entry["submitted"], entry["updated"]] for qubit in qubits}
        values = [[*runs[qubit], kind, name, value, error] for qubit in qubits
                  for kind, name, value, error in found.get(qubit, ())]
        self.db.execute("DELETE FROM run WHERE TID = ?", [tid])
        self.db.execute("DELETE FROM run_value WHERE TID = ?", [tid])
        if values:
            self.db.load("run_value", list(VALUE_COLUMNS[1:]), values)
        self.db.load("run", list(RUN_COLUMNS[1:]), list(runs.values()))

    def missing(self):
        """The ids of ended tasks the journal holds and this index does not: those that ended
        before it was made, or whose indexing failed."""
        rows = self.db.execute("SELECT TID FROM journal WHERE STATE IN (?, ?, ?) AND NOT EXISTS "
                               "(SELECT 1 FROM run WHERE run.TID = journal.TID) ORDER BY TID", list(ENDED_STATES))
        return [tid for tid, in rows]

    # -- searching --------------------------------------------------------------------------------

    def search(self, experiment="", qubit="", user="", system="", status="", since="", until="",
               quantity="", low=None, high=None, limit=DEFAULT_PAGE, cursor=""):
        """The newest runs that match every filter given, at most `limit`, from the cursor on:
        {"runs": [...], "next": the cursor of the next page, "" after the last}."""
        given = {"experiment": experiment, "qubit": qubit, "user": user, "system": system, "status": status}
        bounds = checked(given, quantity, low, high, limit)
        start, end = moment("since", since), moment("until", until)

        tests, params = [], []
        for (where, column) in FILTERS:
            if given[where]:
                tests.append(f"r.{column} = ?")
                params.append(given[where])
        for test, value in (("r.ENDED >= ?", start), ("r.ENDED < ?", end)):
            if value:
                tests.append(test)
                params.append(value)
        if quantity:
            tests.append("r.NAME = ?")
            params.append(quantity)
            for test, bound in zip(("r.VALUE >= ?", "r.VALUE <= ?"), bounds):
                if bound is not None:
                    tests.append(test)
                    params.append(bound)
        if cursor:
            after_ended, after_tid, after_qubit = parsed_cursor(cursor)
            tests.append("r.ENDED <= ? AND (r.ENDED < ? OR r.TID < ? OR (r.TID = ? AND r.QUBIT < ?))")
            params += [after_ended, after_ended, after_tid, after_tid, after_qubit]
        table = "run_value" if quantity else "run"   # a quantity's values, each with its run's columns
        rows = self.db.execute(
            f"SELECT {', '.join('r.' + column for column in RUN_COLUMNS[1:])} FROM {table} r "
            f"WHERE {' AND '.join(tests) or '1 = 1'} ORDER BY r.ENDED DESC, r.TID DESC, r.QUBIT DESC LIMIT ?",
            [*params, limit + 1])
        more, rows = len(rows) > limit, rows[:limit]
        runs = [dict(zip(("tid", "qubit", "experiment", "user", "system", "status", "submitted", "ended"), row))
                for row in rows]
        self._with_values(runs)
        last = runs[-1] if more else None
        return {"runs": runs, "next": f"{last['ended']}/{last['tid']}/{last['qubit']}" if last else ""}

    def _with_values(self, runs):
        """Each run with its fitted values ({quantity: {"value", "error"}}) and registry writes."""
        for run in runs:
            run["fit"], run["updates"] = {}, {}
        if not runs:
            return
        tids = sorted({run["tid"] for run in runs})
        rows = self.db.execute("SELECT TID, QUBIT, KIND, NAME, VALUE, ERROR FROM run_value "
                               f"WHERE TID IN ({', '.join('?' * len(tids))}) ORDER BY ID", tids)
        by_run = {(run["tid"], run["qubit"]): run for run in runs}
        for tid, qubit, kind, name, value, error in rows:
            run = by_run.get((tid, qubit))
            if run is None:
                continue
            if kind == FIT:
                run["fit"][name] = {"value": value, "error": error}
            else:
                run["updates"][name] = value


def per_qubit(result, qubits):
    """qubit -> [(kind, name, value, error)] of a task's result: its fit and the registry values
    it wrote, of each of its qubits."""
    if "qubits" in result:
        each = result["qubits"] if isinstance(result["qubits"], dict) else {}
        return {qubit: indexed(one.get("fit"), one.get("updates")) for qubit, one in each.items()
                if isinstance(one, dict)}
    return {qubits[0]: indexed(result.get("fit"), result.get("updates"))} if qubits else {}


def indexed(fit, updates):
    fit = fit if isinstance(fit, dict) else {}
    errors = fit.get("stderr") if isinstance(fit.get("stderr"), dict) else {}
    found = [(FIT, name, float(value), finite(errors.get(name)))
             for name, value in fit.items() if name != "stderr" and finite(value) is not None]
    found += [(REGISTRY, path, float(value), None)
              for path, value in (updates if isinstance(updates, dict) else {}).items() if finite(value) is not None]
    return found


def finite(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def checked(given, quantity, low, high, limit):
    """Refuses what no search takes (ValueError naming it); answers the bounds (low, high) as
    floats or None."""
    for where, value in (*given.items(), ("quantity", quantity)):
        bounded_name(where, value)
    if given["qubit"] and not is_qubit_name(given["qubit"]):
        raise ValueError(f"qubit must be a name such as 'Q0', got {given['qubit']!r}")
    if given["status"] and given["status"] not in ENDED_STATES:
        raise ValueError(f"status must be one of {', '.join(ENDED_STATES)}, got {given['status']!r}")
    integer("limit", limit, 1, MAX_PAGE)
    bounds = [None if bound is None else number(where, bound) for where, bound in (("low", low), ("high", high))]
    if not quantity and bounds != [None, None]:
        raise ValueError("low and high bound the value of a quantity: name it")
    if None not in bounds and bounds[0] > bounds[1]:
        raise ValueError(f"low must not be above high, got {low!r} > {high!r}")
    return bounds


def bounded_name(where, value):
    if not isinstance(value, str):
        raise ValueError(f"{where} must be a text, got {type(value).__name__}")
    if len(value) > MAX_NAME or not value.isprintable():
        raise ValueError(f"{where} must be at most {MAX_NAME} printable characters")


def moment(where, text):
    """A time stamp given as "YYYY-MM-DD[ HH:MM[:SS[.fff]]]" ("T" may part date and time), as
    the index writes it; "" for none."""
    if not isinstance(text, str):
        raise ValueError(f"{where} must be a time stamp text, got {type(text).__name__}")
    if not text:
        return ""
    given = text.strip().replace("T", " ", 1) if len(text) <= MAX_TIME else ""
    for form in TIME_FORMS:
        try:
            parsed = datetime.strptime(given, form)
        except ValueError:
            continue
        return parsed.isoformat(sep=" ", timespec="milliseconds")
    raise ValueError(f"{where} must be a time stamp such as '2026-12-13' or '2026-12-13 09:30', "
                     f"got {text[:40]!r}")


def parsed_cursor(cursor):
    if not isinstance(cursor, str) or not (found := CURSOR.fullmatch(cursor)):
        raise ValueError("cursor must be the 'next' of an earlier search's answer")
    return found.group(1), int(found.group(2)), found.group(3)
