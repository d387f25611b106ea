"""ZentoServer: the experiment server on the factory. A task body names an experiment and its
parameters; `run` turns it into steps for the pipeline of the configured stages (compiler and
simulated device by default), waits for their results and fits them; the final step saves the
task, and with it writes the calibrated values its experiment trusts into the system's registry
and commits them (zento.server.registry_changes). Every task is journaled from submission to its
end, so that a restarted server runs what was waiting and marks what was cut off. Ended tasks
beyond a bounded number leave memory and are read back from the index and the data files.
Routines run their steps as tasks one after the other, and schedules start them (zento.server.runner).

Clients never reach this object: they call the commands zento.server.commands declares, carried
out by methods of this object (its own, those of zento.server.remote_forms and routine_forms, or the
factory's) once zento.server.gate.Gate has checked who they are. `serve()` runs in the main thread
until the server has stopped; shutdown and reboot requests are carried out there."""
from __future__ import annotations

import queue
import secrets
import signal
import sys
import threading
import time
from collections import deque

import kybo
import numpy as np
from orvane.bases import STATES, Instruction, ZentoRegistry, ZentoTask, timestamp
from orvane.factory import QUEUES, STATUS, AbstractFactory

from zento.checks import PLAIN_NAME, integer, number, plain_name, priority as checked_priority
from zento.client.outcome import summary
from zento.server.config import LOG_LEVELS, mib, stage_classes
from zento.server.events import MAX_WAIT as MAX_EVENT_WAIT, Events
from zento.experiments import Catalog, FitError
from zento.server import logtail, object_storage, provenance
from zento.server.journal import Journal
from zento.server.migrations import migrate
from zento.experiments.layout import initial_registry, read_settings
from zento.server.quota import Quota
from zento.server.recovery import INTERRUPTED, settle
from zento.server.registry_changes import SERVER, RegistryChanges, TaskSave
from zento.server.remote_forms import RemoteForms
from zento.server.roles import ADMIN, Roles
from zento.server.logins import Logins
from zento.server.routine_forms import RoutineForms
from zento.server.routines import Routines
from zento.server.run_index import RunIndex
from zento.server.runner import Runner
from zento.server.runs import Runs
from zento.server.schedules import Schedules
from zento.server.session_forms import SessionForms
from zento.server.sessions import Sessions
from zento.server.throttle import Throttle
from zento.device.instrument import InstrumentStage, TaskEnds
from zento.device.stages import ending_with_server

MAX_BODY = 64 * 1024        # bytes of a task body's JSON
MAX_BODY_DEPTH = 32         # levels of dicts and lists in a task body
MAX_WAIT = 10.0             # s between steps a task may ask for
# Names of the shared message queues: an account of such a name would take one over (the
# administrator's account has the administrator's queue).
RESERVED_USERS = {QUEUES.ALL, QUEUES.RUNTIME, QUEUES.PROFILE, QUEUES.MEMORY}
RESULT_POLL = 0.2           # s between looks at a running task's results
LOOP_JOIN = 30.0            # s a stopping server waits for each loop to end
LOG_TAIL = (1000, 256 * 1024)   # lines and bytes of the log one tail holds at most
RELATIVE_DEPTH = 16         # levels of a reply searched for paths under the home


class TaskStopped(Exception):
    """A run ends early: `state` is what the task becomes."""

    def __init__(self, state, reason):
        super().__init__(reason)
        self.state = state


class ZentoServer(SessionForms, RemoteForms, RoutineForms, RegistryChanges, AbstractFactory):
    def __init__(self, home, config, say=None):
        """say: shows a note of the server's on its terminal (by default nowhere)."""
        self.config = config
        self.say = say or (lambda text: None)
        self.rpc = None                   # the remote-call server, once serving
        self.signal = threading.Event()   # set by the progress watcher after every result
        self.generation = 0               # counts starts: a restart ends the run of the one before
        self._registry_lock = threading.RLock()   # held by every change to a registry and its save
        self._unsaved = {}                # system -> the changes whose save failed (registry_changes)
        self._saved = deque()             # tasks saved, oldest first, while in memory
        self._requests = queue.Queue()
        self._signals = []                # numbers of the signals received, not yet handled
        self._finished = threading.Event()
        self._rebooting = False
        self._closing = False             # a shutdown waits for the running task: none starts
        self._failed_steps = {}           # tid -> why a step of the running task failed
        self.task_ends = None             # what tells the instrument stages that a task ended
        self._running = {}                # tid -> (monotonic time its run began, its swept axis)
        self.companions = []              # processes started beside the server (the web dashboard)
        self.event_feed = Events()
        self._publishing = threading.Lock()
        super().__init__(home, level=LOG_LEVELS[config["server"]["log_level"]],
                         database=config["database"]["url"] or "127.0.0.1")
        object_storage.use(self.recorder, config["storage"])
        self.stages = [ending_with_server(service) for service in stage_classes(config)]
        self.catalog = Catalog.load(self.home)
        migrate(self.database)
        self._home_texts = sorted({str(self.home.resolve()), str(self.home.absolute())}, key=len, reverse=True)
        self.journal = Journal(self.database)
        self.run_index = RunIndex(self.database)
        self.roles = Roles(self.database)
        self.sessions = Sessions(self.database)
        self.logins = Logins(self.account)
        self.throttle = Throttle()
        self.routines = Routines(self.database, self.check_step)
        self.runs = Runs(self.database)
        self.schedules = Schedules(self.database)
        self.runner = Runner(self)
        limits = config["limits"]
        self.quota = Quota(self.journal, limits["submits_per_minute"], mib(limits["stored_mib"]))

    # -- life ---------------------------------------------------------------------------------

    def open(self, system, admin_password=None):
        """Readies the home: the roles' rights, the administrator's account on the first start,
        the tasks a previous run left, and the index of the ended runs it lacks. Answers (the
        password made for the administrator or None, tasks queued again, tasks marked failed)."""
        self._report(self.catalog)
        self.roles.setup()
        made = None
        if not self.database.execute("SELECT 1 FROM user WHERE USER = ?", [ADMIN]):
            made = None if admin_password else secrets.token_urlsafe(12)
            self.adduser(ADMIN, system, admin_password or made, role=ADMIN)
        failed = [entry["tid"] for entry in self.journal.unsettled() if settle(self, entry) == STATES.FAILED]
        for tid in self.run_index.missing():
            self.run_index.add(self.journal.entry(tid))
        waiting = self.journal.open_tasks(STATES.PENDING)
        for entry in waiting:
            task = ZentoTask(entry["tid"], entry["body"], entry["name"], entry["user"], entry["priority"])
            task.system = entry["system"]
            self._enqueue(task)
        self.runner.start()  # runs left running go on; schedules whose time passed run once
        return made, len(waiting), len(failed)

    def client(self):
        return kybo.client()

    def start(self):
        """Builds the pipeline of the configured stages and starts the loops."""
        self.generation += 1
        hearing = [issubclass(stage, InstrumentStage) for stage in self.stages]
        self.task_ends = TaskEnds() if any(hearing) else None   # an instrument stage hears of each task's end
        self.build(self.stages, [(self.config, self.task_ends) if hears else (self.config,) for hears in hearing])
        self.started = True

    def serve(self):
        """Carries out shutdown and reboot requests and the signals received in the calling (main)
        thread until the server has stopped: SIGHUP reloads the experiments, the others shut the
        server down."""
        while not self._finished.is_set():
            if self._signals:
                if self._signals.pop(0) == signal.SIGHUP:
                    self.reload()
                else:
                    self.shutdown()
                continue
            try:
                request = self._requests.get(timeout=0.5)
            except queue.Empty:
                continue
            getattr(self, request)()

    def ask(self, request):
        """Has the main thread carry out "shutdown" or "reboot": closing the remote-call server
        from one of its own commands could not wait for that command to answer."""
        self._requests.put(request)

    def on_signal(self, number, _frame):
        # a signal handler may run while the main thread holds the request queue's lock
        self._signals.append(number)

    def reload(self) -> dict:
        """Load the home's experiments again (a new or mended file needs no restart); a task
        running keeps its experiment. Answers the experiments loaded and the errors of the others"""
        catalog = Catalog.load(self.home)
        self.catalog = catalog
        self._report(catalog)
        self.say(f"experiments reloaded: {', '.join(catalog.names())}")
        return {"experiments": catalog.names(), "errors": list(catalog.errors)}

    def _report(self, catalog):
        for error in catalog.errors:
            self.say(self.log.warning(f"experiment not loaded: {error}"))

    def terminate(self, itself=True):
        """Stops serving and ends the loops. itself: the process ends then; otherwise (a reboot)
        the registries are saved and the workers ended first, and the port and files are released
        for the program that follows."""
        if not itself:
            self._rebooting = True
            self.shutdown()  # saves the registries and the memory log, ends the workers
            # the program that follows serves the port this one had, also when 0 asked for any
            sys.argv = with_port(sys.argv, self.rpc.port if self.rpc else None)
        if self.rpc is not None:
            self.rpc.close()
        self.runner.stop()
        for companion in self.companions:  # before a reboot's program takes over: it starts its own
            companion.terminate()
            companion.wait(LOOP_JOIN)
        with self.lock:
            self.manager["status"] = STATUS.SHUTDOWN
        for thread in getattr(self, "monitors", ()):
            if thread is not threading.current_thread():
                thread.join(LOOP_JOIN)
        if itself and not self._rebooting:
            self._finished.set()

    # -- accounts ---------------------------------------------------------------------------------

    def relative(self, value, depth=0):
        """The value with the home's place on the server left out of its texts (inside lists and
        dicts too, the first RELATIVE_DEPTH levels): paths under the home read relative to it."""
        if isinstance(value, str):
            for home in self._home_texts:
                value = value.replace(home + "/", "").replace(home, ".")
            return value
        if depth >= RELATIVE_DEPTH:
            return value
        if isinstance(value, dict):
            return {key: self.relative(item, depth + 1) for key, item in value.items()}
        if isinstance(value, list):
            return [self.relative(item, depth + 1) for item in value]
        if isinstance(value, tuple):
            return tuple(self.relative(item, depth + 1) for item in value)
        return value

    def open_registry(self, system):
        """The system's registry, loaded once. A new system's starts from the configuration's
        initial qubit settings, so that the experiments run on it at once."""
        with self._registry_lock:
            registries = self.account.registry(QUEUES.ALL)
            if system not in registries:
                path = self.home / "cfg" / f"{system}.ckpt"
                fresh = not path.exists()
                registry = ZentoRegistry(cpdir=path)
                limits = self.config["limits"]
                registry.limits(value=mib(limits["registry_value_mib"]), total=mib(limits["registry_mib"]))
                if fresh:
                    for name, node in initial_registry(self.config).items():
                        registry.create(name, node)
                    self._store(registry, system, [SERVER], list(registry.nodes), "a new system's initial settings")
                registries[system] = registry
            return registries[system]

    def enrol(self, user: str, password: str, role: str = "user", email: str = "") -> str:
        """Sign a user up with a role (admin, user or guest)"""
        # a name taken in any letter case is left as it is
        check_user(user)
        if not isinstance(password, str) or not password:
            raise ValueError("a password is required")
        self.roles.require(role)
        taken = self.taken(user)
        if taken:
            return self.log.warning(f"User {taken} found!")
        reply = self.signup(user, password, email=email or f"{user}@localhost")
        return "\r\n".join([reply, self.roles.grant(user, role)])

    def adduser(self, user: str, system: str, password: str, role: str = "user", email: str = "") -> str:
        """Signs a user up with a role (admin, user or guest), mounts the system and attaches the
        user to it; the replies one a line. A name taken (in any letter case) is refused: its
        account stays as it is, on its system."""
        check_system(system)
        taken = self.taken(user)
        if taken:
            raise ValueError(f"an account {taken!r} exists already")
        return "\r\n".join([self.enrol(user, password, role, email), self.mount(system),
                            self.attach(user, system)])

    def taken(self, user):
        """The account's name as written when one is named `user` in any letter case, else None."""
        found = self.database.execute("SELECT USER FROM user WHERE USER = ? COLLATE NOCASE", [user])
        return found[0][0] if found else None

    def mounted(self, system):
        return bool(self.database.execute("SELECT 1 FROM sysm WHERE SYSTEM = ?", [system]))

    def add_system(self, system: str) -> str:
        """Add a system"""
        check_system(system)
        return self.mount(system)

    def move_user(self, user: str, system: str) -> str:
        """Move a user to a mounted system"""
        check_system(system)
        if not self.mounted(system):
            raise LookupError(f"system {system!r} is not mounted")
        return self.attach(user, system)

    def grant(self, user: str, role: str) -> str:
        """Gives a user the role admin, user or guest."""
        return self.roles.grant(user, role)

    def accounts(self) -> list:
        """Every account: user name, role, system, email and when it was made"""
        rows = self.database.execute("SELECT USER, SYSTEM, EMAIL, CREATED FROM user ORDER BY USER", [])
        return [{"user": user, "role": self.roles.of(user)[0], "system": system, "email": email, "created": created}
                for user, system, email, created in rows]

    def remove_user(self, user: str) -> str:
        """Remove an account: it logs in no more; its tasks and their data stay"""
        if user == self.system("self"):
            raise ValueError("you cannot remove your own account")
        found = self.database.execute("SELECT UID FROM user WHERE USER = ?", [user])
        if not found:
            raise LookupError(f"no account {user!r}")
        self.database.execute("DELETE FROM uinr WHERE UID = ?", [found[0][0]])
        self.database.execute("DELETE FROM user WHERE UID = ?", [found[0][0]])
        connections = self.account.connection
        for address in [address for address, (name, _) in list(connections.items()) if name == user]:
            connections.pop(address, None)  # its open connections are logged out
        return self.log.warning(f"account {user} removed")

    def server_log(self, lines: int = 50, cursor: str = "") -> dict:
        """The server log's newest lines; with the cursor of an earlier answer, what was written
        since. Answers the text and the cursor to go on from"""
        return logtail.tail(self.home / "log", lines, cursor)

    def may_write(self, user, system):
        """Refuses a user who may not write on the system (PermissionError)."""
        role, rights = self.roles.of(user)
        attached = self.database.execute("SELECT SYSTEM FROM user WHERE USER = ?", [user])
        if not (role == ADMIN or ("w" in rights and attached and attached[0][0] == system)):
            raise PermissionError(f"{user or 'nobody'} may not write on system {system}")

    def whoami(self) -> dict:
        """The caller: user name, system, role and the rights it gives ("r" read, "w" write)"""
        user = self.system("self")
        role, rights = self.roles.of(user)
        return {"user": user, "system": self.system(), "role": role, "rights": rights}

    # -- tasks ------------------------------------------------------------------------------------

    def experiments(self) -> dict:
        """The experiments a task may name, with their parameters and what a fit must show before
        it writes the registry"""
        # each parameter with its default, bounds and unit; the trust limits; and the plug-ins
        # that failed to load
        return {"experiments": {name: kind.schema() for name, kind in self.catalog.kinds.items()},
                "limits": {name: kind.limits() for name, kind in self.catalog.kinds.items()},
                "errors": list(self.catalog.errors)}

    def submit(self, body: dict, priority: int = 0, name: str = "") -> int:
        """Queue an experiment task on the caller's system; answers its id

        Args:
            body (dict): {"experiment": name, **parameters}, "wait": seconds between steps, and
                "update": false to fit without writing the registry
            priority (int): smaller runs first
            name (str): the task's group in its data file; the qubit by default
        """
        return self.queue_task(self.system("self"), self.system(), body, priority, name)

    def queue_task(self, user, system, body, priority=0, name=""):
        """Queues an experiment task of the user on the system, counted against the user's
        limit; answers its id."""
        checked_priority(priority)
        size = check_body(body)
        # the experiment, its parameters and the qubit in the system's registry, checked now: a
        # task refused here is not stored, and the caller hears why at once
        experiment = self.catalog.build(body)
        registry = self.open_registry(system)
        for qubit in experiment.qubits:
            read_settings(registry, qubit)
        most = self.config["server"]["max_waiting"]
        if self.journal.open_count(user) >= most:
            raise ValueError(f"{user} has {most} tasks waiting or running already, the most one may have")
        self.quota.admit(user, size)
        label = self._task_name(experiment, name)
        tid = self.journal.add(label, user, priority, system, body)
        try:
            task = ZentoTask(tid, body, label, user, priority)
            task.system = system
            self._enqueue(task)
        except BaseException:
            self.journal.discard(tid)  # a task never queued must not be queued again at the next start
            raise
        self.publish_task(tid)
        return tid

    def _enqueue(self, task):
        """The factory's submit for a task whose user need not be the caller: its first status
        entry goes to that user's message queue."""
        self.recorder.initialize(**task(), task=task.task, keep=True)
        self.scheduler.put(task, "task")
        queues = self.account.msgqueue("all")
        if task.user in queues:
            queues[task.user].append({**task(), "status": STATES.PENDING, "size": 0, "step": 0, "past": 0, "left": 0,
                                      "percent": 0})

    def check_step(self, body):
        """Refuses a task body this server would not run (ValueError), before it is queued."""
        check_body(body)
        self.catalog.build(body)

    @staticmethod
    def _task_name(experiment, group):
        """"<experiment>:/<group>": the data file's name and the group of the task in it. Made
        from checked names (the qubit's is one), so that it stays inside the data directory."""
        if group:
            plain_name("task name", group)
        else:
            group = "-".join(experiment.qubits)  # checked names, each a plain one
            group = group if PLAIN_NAME.fullmatch(group) else "task"  # too many qubits to name them
        return f"{experiment.name}:/{group}"

    def current_task(self):
        """The id of the task of the newest progress entry."""
        tid = self.getid()
        if not isinstance(tid, int):
            raise LookupError("no task has reported progress yet")
        return tid

    def running_task(self):
        """(tid, steps done, steps planned) of the task running, or None."""
        running = self.journal.open_tasks(STATES.RUNNING)
        if not running:
            return None
        tid = running[0]["tid"]
        record = self.recorder.vault.get(tid)
        return (tid, record.step, record.meta.get("steps", record.size)) if record else (tid, 0, "?")

    def shut_down_after_task(self):
        """Starts no other task, and shuts down once the running one has ended (at once when
        none runs)."""
        self._closing = True
        self.proceed(False)
        running = self.running_task()
        if running is None:
            self.ask("shutdown")
            return "shutting down"
        return f"shutting down once Task[{running[0]}] has ended; no other task starts"

    def proceed(self, ready=True):
        """Continue to run next task"""
        return super().proceed(ready and not self._closing)

    def named_task(self, tid):
        """The task a client names: 0 the current one; a LookupError for one never submitted."""
        tid = tid or self.current_task()
        if self.journal.entry(tid) is None:
            raise LookupError(f"no task {tid}")
        return tid

    def cancel(self, tid=0, status=STATES.CANCELED):
        tid = tid or self.current_task()
        reply = super().cancel(tid, status)
        if self.track(tid)["status"] == status:
            # one that waited ends here; a running one again once saved
            self.journal_end(tid, STATES.CANCELED, "canceled by a client")
            self.publish_task(tid)
        return reply

    def run(self, task):
        """Runs one experiment task; never raises: whatever goes wrong fails the task, not the server"""
        try:
            self._run(task)
        except TaskStopped as stop:
            self._end(task, stop.state, str(stop))
        except Exception as error:
            self._end(task, STATES.FAILED, f"{type(error).__name__}: {error}")
        finally:
            self._failed_steps.pop(task.tid, None)
            if self.task_ends is not None:
                self.task_ends.announce(task.tid)  # the instruments' outputs go off

    def process(self, result):
        """A step that a stage failed fails its task at once; its cache holds no data to record. A
        step recorded is published."""
        if result.sid < 0 or not result.exception:
            super().process(result)
            if result.sid >= 0 and result.tid >= 0 and not result.exception:
                self.publish_step(result)
            return None
        stage, why = next(iter(result.exception.items()))  # the first stage's: later ones only pass it on
        record = self.recorder.vault.get(result.tid)
        if record is not None and record.status == STATES.RUNNING:
            self._failed_steps.setdefault(result.tid, f"step {result.sid} failed in {stage}: {why}")
            self.log.error(f"Task[{result.tid}] step {result.sid} failed in {stage}: {why}")
        return None

    def _run(self, task):
        tid, generation = task.tid, self.generation
        self.journal.mark(tid, STATES.RUNNING)
        registry = self.open_registry(task.system)
        save = self._task_save(task, registry)
        self.reset(tid, {"system": task.system}, ckpt=save)
        experiment = self.catalog.build(task.task)
        steps = experiment.steps(registry, seed=tid)
        meta = self.recorder.vault[tid].meta
        meta["steps"] = len(steps)  # the record's size counts only those fed so far
        meta["qubits"] = experiment.qubits  # in the order of the data's qubit axis
        meta.update(provenance.of_run(experiment, steps, tid, registry, self.journal.entry(tid)["submitted"]))
        self._running[tid] = (time.monotonic(), experiment.axis)
        self.publish_task(tid)
        for sid, step in enumerate(steps):
            self._going_on(tid, generation)
            self.feed(self._instruction(task, sid, {**step, "task": tid}), task.task.get("wait", 0.0))
        self._await_results(tid, len(steps), generation)
        data = self.recorder.process(tid)
        save.data = sum(np.asarray(values).nbytes for values in data.values())
        save.analysis = analyse_task(experiment, data)   # written, and saved with the task's data, by save
        self.feed(self._instruction(task, -1, {}, jump=[stage.__name__ for stage in self.stages]), 0)

    def _task_save(self, task, registry):
        return TaskSave(self, task.tid, task.user, task.system, str(task.task.get("experiment", "")), registry,
                        task.task.get("update", True))

    def save(self, tid, **kwds):
        """Queues the saving of a task's data; its meta takes the time it finished"""
        record = self.recorder.vault.get(tid)
        if record is not None:
            record.meta.setdefault("times", {})["finished"] = provenance.now()
        return super().save(tid, **kwds)

    def _instruction(self, task, sid, cache, jump=()):
        step = Instruction(task.tid, sid, cache, "execute", jump=list(jump), name=task.name,
                           user=task.user, priority=task.priority)
        step.system = task.system
        return step

    def _going_on(self, tid, generation):
        if self.recorder.vault[tid].status == STATES.CANCELED:
            raise TaskStopped(STATES.CANCELED, "canceled by a client")
        if tid in self._failed_steps:
            raise TaskStopped(STATES.FAILED, self._failed_steps[tid])
        if self.generation != generation or self.manager.get("status", None) in (None, STATUS.SHUTDOWN):
            raise TaskStopped(STATES.FAILED, INTERRUPTED)

    def _await_results(self, tid, count, generation):
        """Waits until all `count` steps are recorded. Steps that stop coming back (none for the
        configured step time-out while the pipeline is not suspended) fail the task."""
        record, timeout = self.recorder.vault[tid], self.config["pipeline"]["step_timeout"]
        seen, deadline = record.step, time.monotonic() + timeout
        while record.step < count:
            self._going_on(tid, generation)
            self.signal.wait(RESULT_POLL)
            self.signal.clear()
            if record.step != seen or self.manager.get("status", None) == STATUS.PENDING:
                seen, deadline = record.step, time.monotonic() + timeout
            elif time.monotonic() > deadline:
                raise RuntimeError(f"no step result for {timeout:g} s: {record.step} of {count} came back")

    def _end(self, task, state, reason):
        """Ends a task that cannot go on: its record takes the state, the steps recorded so far are
        saved with the reason as the task's error (the index row follows), the journal keeps the
        reason, and the state once saved. Never raises."""
        tid, system = task.tid, task.system
        try:
            self.log.critical(f"Task[{tid}] {state}: {reason}")
            record = self.recorder.vault.get(tid)
            if record is None or record.status == STATES.PENDING:  # it never started
                self.reset(tid, {"system": system}, ckpt=self._task_save(task, None))
                record = self.recorder.vault[tid]
            if record.status != STATES.CANCELED:
                record.status = state
            self.scheduler.clear(tid)  # its steps still waiting are not played
            steps_report = self.error()  # the failed steps' report, if any, goes with it
            self.journal.mark(tid, reason=reason)
            self.save(tid, system=system, error="\r\n".join(filter(None, [reason, steps_report])))
            self.runner.poke()
        except Exception as error:
            self.log.critical(f"Task[{tid}] could not be ended cleanly: {type(error).__name__}: {error}")

    def finalize(self, result):
        """After a task's data were saved: the journal records how it ended and the run index what
        it found (zento.server.run_index); the oldest saved tasks beyond the configured number
        leave memory."""
        try:
            meta = result["meta"]
            state = STATES.FINISHED if meta["status"] in (STATES.FINISHED, STATES.ARCHIVED) else meta["status"]
            if state in (STATES.FINISHED, STATES.FAILED, STATES.CANCELED):
                self.journal_end(meta["tid"], state)
                self.runner.poke()
                self._running.pop(meta["tid"], None)
                self.publish_task(meta["tid"])
            if self._closing:  # the task a shutdown waited for has ended
                self.ask("shutdown")
            self._saved.append(meta["tid"])
            while len(self._saved) > self.config["limits"]["tasks_in_memory"]:
                self.free(self._saved.popleft())
        except Exception as error:
            self.log.error(f"Failed to journal the end of a task: {type(error).__name__}: {error}")

    def journal_end(self, tid, state, reason=None):
        """The journal records a task's end, at the time its run is indexed with (just before:
        a client that saw it end finds it). A failure to index is logged; the journal's record
        of the end follows in any case."""
        now = timestamp()
        try:
            self.run_index.add({**self.journal.entry(tid), "state": state, "updated": now})
        except Exception as error:
            self.log.error(f"Failed to index the run of task {tid}: {type(error).__name__}: {error}")
        self.journal.mark(tid, state, reason, at=now)

    # -- what watchers see ----------------------------------------------------------------------

    def task_row(self, entry):
        """A task's row as clients list it: the journal's entry (`entry`, its body and result
        decoded) with the experiment, the qubit, the fit's summary, the registry updates and the
        commit, and while the server holds the task its steps done and planned and the seconds it
        needs yet ("eta")."""
        record = self.recorder.vault.get(entry["tid"])
        body, result = entry.pop("body"), entry.pop("result") or {}
        step = None if record is None else record.step
        size = None if record is None else record.meta.get("steps", record.size)
        return {**entry, "experiment": body.get("experiment", ""), "qubit": qubits_named(body.get("qubit", "Q0")),
                "summary": summary(result),
                "updates": result.get("updates", {}), "step": step, "size": size,
                "eta": self._eta(entry["tid"], step, size)}

    def _eta(self, tid, step, size):
        """Seconds a running task needs yet, from the time its steps took so far; None before its
        first step."""
        began, _ = self._running.get(tid, (None, None))
        return (time.monotonic() - began) / step * (size - step) if began and step and size else None

    def publish_task(self, tid):
        """A "task" event carrying the task's row as `tasks` lists it. Never raises: watching must
        not fail a task."""
        try:
            with self._publishing:  # read and published in one go: the newest event has the newest state
                row, = self.tasks(1, tid=tid)
                self.event_feed.publish("task", row["system"], task=row)
        except Exception as error:
            self.log.error(f"Failed to publish task {tid}: {type(error).__name__}: {error}")

    def publish_step(self, result):
        """A "step" event of a recorded step: steps done and planned, the seconds left and the
        point's numbers (of the first qubit for a task on several, whose "ys" has one for each
        qubit). Never raises."""
        tid, sid = result.tid, result.sid
        try:
            record = self.recorder.vault[tid]
            size = record.meta.get("steps", record.size)
            _, axis = self._running.get(tid, (None, ""))
            data = result.cache
            population = data.get("population")
            each = ({"ys": [first_number(value) for value in population]}
                    if isinstance(population, np.ndarray) and population.ndim == 1 else {})
            self.event_feed.publish("step", result.system, tid=tid, sid=sid, step=record.step, size=size,
                                    eta=self._eta(tid, record.step, size), axis=axis,
                                    x=first_number(data.get(axis)), y=first_number(population), **each)
        except Exception as error:
            self.log.error(f"Failed to publish step {sid} of task {tid}: {type(error).__name__}: {error}")

    def suspend(self):
        reply = super().suspend()
        self.event_feed.publish("pipeline", "", status=STATUS.PENDING)
        return reply

    def resume(self):
        reply = super().resume()
        self.event_feed.publish("pipeline", "", status=STATUS.RUNNING)
        return reply

    def events(self, since: int = 0, epoch: str = "", wait: float = 2.0, *, within=None) -> dict:
        """The events after number `since` of the caller's system (an administrator: of all): tasks
        queued and their states, steps recorded, the pipeline suspended or resumed. Waits up to
        `wait` seconds while there are none. Answers {"epoch", "last", "gap", "events", "pipeline"}:
        go on from "last"; "gap": what came before is unknown here (another epoch, a server that
        restarted, or events no longer kept), reload what is shown"""
        integer("since", since, 0, 2**63 - 1)
        number("wait", wait, 0.0, MAX_EVENT_WAIT)
        visible = (lambda event: True) if within is None else (lambda event: event["system"] in ("", within))
        return {**self.event_feed.after(since, epoch, visible, wait), "pipeline": self.manager.get("status", "")}

    def log_tail(self, lines: int = 100) -> list:
        """The newest lines of the server's log"""
        # read from the hourly files newest first, at most LOG_TAIL's bytes of them
        integer("lines", lines, 1, LOG_TAIL[0])
        files = sorted((self.home / "log").glob("ZentoServer*.log"), key=lambda path: path.stat().st_mtime)
        found, budget = [], LOG_TAIL[1]
        for path in reversed(files):
            try:
                with open(path, "rb") as file:
                    size = file.seek(0, 2)
                    file.seek(max(size - budget, 0))
                    found = file.read().decode("utf-8", "replace").splitlines() + found
            except FileNotFoundError:  # rotated away meanwhile
                continue
            budget -= size
            if len(found) >= lines or budget <= 0:
                break
        return found[-lines:]


def first_number(value):
    """A number of a step's data as a float, of its first qubit where the task has several; None
    for anything else."""
    if isinstance(value, np.ndarray) and value.ndim == 1 and value.size:
        value = value[0]
    return float(value) if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool) else None


def qubits_named(qubit):
    """The qubit or qubits a task body names, as one text; "" for what names none (refused later)."""
    if isinstance(qubit, list) and all(isinstance(one, str) for one in qubit):
        return ", ".join(qubit)
    return qubit if isinstance(qubit, str) else ""


def analyse_task(experiment, data):
    """The analysis of a task's data: of its one qubit, or of each of its qubits on its own
    ("qubits": qubit -> analysis), with what the trusted ones would write together and a summary
    of each. Each qubit's fit is trusted or held back on its own."""
    if not experiment.stacked:
        return analyse(experiment, data)
    each = {qubit: analyse(experiment.single(qubit), part) for qubit, part in experiment.split(data).items()}
    proposed = {path: value for one in each.values() if not one.get("held")
                for path, value in one.get("proposed", {}).items()}
    return {"qubits": each, "proposed": proposed, "held": "",
            "summary": "; ".join(f"{qubit}: {summary(one)}" for qubit, one in each.items())}


def analyse(experiment, data):
    """The fit of one qubit's data, what it would write into the registry, and why the experiment
    does not trust it to ("held", empty when it does); a fit that fails is reported."""
    try:
        fit = experiment.analyse(data)
    except FitError as error:
        return {"error": str(error)}
    return {"fit": {key: value for key, value in fit.items() if key != "curve"}, "curve": fit["curve"],
            "quantities": experiment.quantities(), "proposed": experiment.updates(fit),
            "held": experiment.held(fit) or "", "summary": experiment.summary(fit)}


def check_body(body):
    """A task body: a dict of at most MAX_BODY bytes of JSON and MAX_BODY_DEPTH levels (deeper
    ones exhaust the recursion of copying and pickling the task); its own keys "wait" in bounds
    and "update" true or false. Answers its size in bytes."""
    if not isinstance(body, dict):
        raise ValueError(f"a task body must be a dict, got {type(body).__name__}")
    try:
        size = len(kybo.dumps(body))
    except (TypeError, ValueError) as error:
        raise ValueError(f"a task body must be plain values: {error}") from None
    if size > MAX_BODY:
        raise ValueError(f"a task body must be at most {MAX_BODY} bytes as JSON, got {size}")
    level = [body]
    for _ in range(MAX_BODY_DEPTH):
        level = [child for item in level if isinstance(item, (dict, list))
                 for child in (item.values() if isinstance(item, dict) else item)]
    if any(isinstance(item, (dict, list)) for item in level):
        raise ValueError(f"a task body must nest dicts and lists at most {MAX_BODY_DEPTH} levels deep")
    number("wait", body.get("wait", 0.0), 0.0, MAX_WAIT)
    if not isinstance(body.get("update", True), bool):
        raise ValueError(f"update must be true or false, got {body['update']!r}")
    return size


def check_user(user):
    plain_name("user name", user)
    if user.lower() in RESERVED_USERS:
        raise ValueError(f"user name {user!r} is reserved")


def check_system(system):
    plain_name("system name", system)
    if system.lower() == QUEUES.ALL:
        raise ValueError("system name 'all' is reserved")


def with_port(argv, port):
    """The command line with its --port set to `port` (None: as it is)."""
    if port is None:
        return list(argv)
    kept, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg == "--port":
            skip = True
        elif not arg.startswith("--port="):
            kept.append(arg)
    return kept + ["--port", str(port)]
