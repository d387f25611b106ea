"""zento.Client: the experiment server from Python, as a notebook uses it.

    client = zento.Client("127.0.0.1", 2088, "alice", password)
    result = client.submit("rabi", qubit="Q0", amplitudes={"points": 41})   # a progress bar, then the fit
    client.to_xarray(result.tid)                  # the data, the swept axis as coordinate
    client.plot(result.tid)                       # a matplotlib Figure: data and fit
    client.registry["Q0.setting.pi_amp"]          # the calibrated value
    client.diff(first, last)                      # what the tasks in between changed
    client.history("Q0.setting.pi_amp")           # who changed it when: tasks and changes by hand
    client.restore(first, "Q0.setting.pi_amp")    # back to its value after task `first`
    client.run_routine("daily")                   # routines and schedules: zento.client.routine_client
    client.search(experiment="ramsey", qubit="Q3", since="2026-12-08")   # ended runs and their fits

Every command the server publishes is a method too (client.journal(tid), client.cancel(tid),
client.tasks(), ...). A login is bound to the connection: when the connection was renewed (the
server closes idle ones; the next call connects anew) the server asks for a login, and the client
logs in again once and repeats the call."""
import functools
import time

import kybo

from zento.client.errors import LoginRefused, TaskFailed, Unreachable
from zento.client.messages import explain, translated
from zento.client.outcome import ENDED, Outcome
from zento.client.progress import ProgressBar
from zento.client.remote_registry import RemoteRegistry, changes, saved
from zento.client.routine_client import RoutineClient
from zento.protocol import DEFAULT_PORT, NAME

LOGIN_FIRST = "Please login first"
POLL = 0.25   # s between looks at a task being waited for


class Client(RoutineClient):
    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, user=None, password=None, timeout=10.0,
                 cafile=None, certfile=None, keyfile=None):
        """cafile: speak TLS and accept only a server certificate this CA issued for `host`;
        certfile, keyfile: the certificate shown to a server that asks for one."""
        self.address = f"{host}:{port}"
        try:
            self._proxy = kybo.connect(NAME, host, port, timeout=timeout, cafile=cafile,
                                       certfile=certfile, keyfile=keyfile)
        except ValueError as error:  # nothing answers, or not a zento server
            raise Unreachable.named(error, self.address) from None
        self.user, self._password = None, None
        self.registry = RemoteRegistry(self)
        if user is not None:
            try:
                self.login(user, password)
            except BaseException:
                self.close()
                raise

    # -- the connection ----------------------------------------------------------------------

    def login(self, user, password):
        """Logs in as the user (password: or a session token); later calls act on the user's
        system. Raises LoginRefused when the server refuses."""
        try:
            reply = self._proxy.login(user, password)
        except PermissionError as refused:
            raise LoginRefused(str(refused)) from None
        self.user, self._password = user, password
        return reply

    def call(self, command, *args, **kwargs):
        """The server's command; logs in again once if the server has forgotten the login. Its
        error is raised with the message of zento.client.messages."""
        try:
            try:
                return getattr(self._proxy, command)(*args, **kwargs)
            except PermissionError as error:
                if self.user is None or LOGIN_FIRST not in str(error):
                    raise
            self.login(self.user, self._password)
            return getattr(self._proxy, command)(*args, **kwargs)
        except Exception as error:
            explained = translated(error)
            if explained is error:
                raise
            raise explained from None

    def __getattr__(self, command):
        if command.startswith("_"):
            raise AttributeError(command)
        return functools.partial(self.call, command)

    def __dir__(self):
        try:
            published = self.call("commands")
        except (ConnectionError, OSError):
            published = {}
        return sorted(set(super().__dir__()) | set(published))

    def close(self):
        self._proxy.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __repr__(self):
        return f"<zento.Client {self.user or 'not logged in'}@{self.address}>"

    # -- tasks -------------------------------------------------------------------------------

    def submit(self, experiment, priority=0, wait=True, name="", step_wait=0.0, progress=None, update=True,
               **params):
        """Queues a task of the experiment with its parameters. wait: follows it with a progress
        bar (progress: the stream, default standard error) and answers its Outcome, raising
        TaskFailed if it failed or was canceled (a fit found or held back shows in the Outcome);
        otherwise answers its id at once. step_wait: seconds the server waits between steps.
        update=False: fit, but write nothing into the registry."""
        body = {"experiment": experiment, **params, **({"wait": step_wait} if step_wait else {}),
                **({} if update else {"update": False})}
        tid = self.call("submit", body, priority, name)
        return self.wait(tid, progress) if wait else tid

    def wait(self, tid, progress=None, bar=True, timeout=None):
        """Follows the task until it ends (bar: with a progress bar on `progress`); its Outcome,
        or TaskFailed."""
        shown = ProgressBar(f"Task[{tid}]", progress) if bar else None
        deadline = None if timeout is None else time.monotonic() + timeout
        while (task := self.task(tid))["state"] not in ENDED:
            if deadline is not None and time.monotonic() > deadline:
                raise TimeoutError(f"Task[{tid}] has not ended in {timeout} s")
            if shown:
                shown.label = f"Task[{tid}] {task['name']}"
                shown.update(task["step"] or 0, task["size"] or 0, self.left(task), task["state"])
            time.sleep(POLL)
        outcome = Outcome.of(self.journal(tid))
        if shown:
            shown.close(shown.line(task["step"] or 0, task["size"] or 0, None, outcome.state)[0])
        if not outcome.ok:
            raise TaskFailed(outcome)
        return outcome

    def cancel(self, tid):
        """Cancels a task of yours, waiting or running: (whether it was canceled, what happened).
        One that has ended already is not canceled."""
        explained = explain(self.call("cancel", tid), tid=tid)
        return explained.done, explained.text

    def task(self, tid):
        """The task's row of `tasks`: state, steps done and planned..."""
        found = self.tasks(tid=tid)
        if not found:
            raise LookupError(f"no task {tid} on this system")
        return found[0]

    def left(self, task):
        """Seconds the running task needs yet, from the time its steps took so far (the newest
        progress entry); None before its first step."""
        latest = self.progress()
        if not (isinstance(latest, dict) and latest.get("tid") == task["tid"] and task["step"]):
            return None
        return float(latest["past"]) / task["step"] * (task["size"] - task["step"])

    # -- data --------------------------------------------------------------------------------

    def loaded(self, tid):
        """The task's data, meta and body as saved, checked."""
        from zento.client import datasets   # numpy and xarray only for the commands that need them
        return datasets.checked_load(self.load(tid), tid, self)

    def data(self, tid):
        """The task's arrays by name, one row per step in the order the steps finished."""
        return self.loaded(tid)["data"]

    def to_xarray(self, tid):
        """The task's data as an xarray Dataset: sorted along the swept axis, which is the
        coordinate; the fitted curve as "fit"; the fit and the task in the attributes."""
        from zento.client import datasets
        return datasets.dataset(self.loaded(tid), tid)

    def export(self, tid, path):
        """Write the task's data to a file, the format by its suffix: .h5, .hdf5 or .nc (netCDF4,
        which xarray.open_dataset(path, engine="h5netcdf") reads whole) or .npz; answers the path"""
        from pathlib import Path

        from zento.client import datasets
        from zento.client.export import write
        return write(datasets.contents(self.loaded(tid), tid), Path(path))

    def plot(self, tid):
        """A matplotlib Figure of the task's data and fitted curve (no pyplot: save it with
        fig.savefig, or show it in a notebook)."""
        from zento.client import datasets
        return datasets.figure(self.loaded(tid), tid)

    # -- searching runs ----------------------------------------------------------------------

    def search(self, experiment="", qubit="", user="", system="", status="", since="", until="", quantity="",
               low=None, high=None, limit=50, cursor=""):
        """The ended runs you may see, newest first, one per task and qubit, that match every
        filter given (time stamps such as "2026-12-13 09:30"; low and high bound the value of
        `quantity`, a fitted quantity or a registry path a run wrote): {"runs": [...], "next"},
        each run with its "fit" ({quantity: {"value", "error"}}) and "updates". Pass "next" as
        the cursor for the page after; "" after the last."""
        return self.call("search", experiment, qubit, user, system, status, since, until, quantity, low, high,
                         limit, cursor)

    def runs_found(self, **filters):
        """Every run `search` finds with these filters, page after page."""
        cursor = ""
        while True:
            page = self.search(**filters, cursor=cursor)
            yield from page["runs"]
            cursor = page["next"]
            if not cursor:
                return

    # -- the registry's versions -------------------------------------------------------------

    def history(self, path=None, limit=20):
        """The registry's newest `limit` commits, newest first, as the commits tell them: the task
        (tid, experiment, updates) or the change by hand (paths, note), the user and the time.
        With a path: only those after which its value changed, with that value."""
        return self.commits(limit, path or "")

    def restore(self, tid, path=""):
        """Writes back the registry, or one path, as it was after task `tid`: a change by hand of
        its own, committed at once."""
        return saved(self.call("restore", tid, path))

    def diff(self, tid_a, tid_b):
        """path -> (value after task a, value after task b) of what differs between the registry
        versions the two tasks committed."""
        return changes(self.registry.snapshot(tid_a), self.registry.snapshot(tid_b))
