"""Instrument stages: the last stage of the pipeline where a lab's instruments (an arbitrary-
waveform generator, a digitizer, ...) play the compiled programs of zento.device.pulses in place
of the simulated device. The configuration names the stage and the instruments' VISA addresses:

    [pipeline]
    stages = ["zento.device.stages:Compiler", "zento.device.awg_digitizer:AwgDigitizer"]
    channels = ["Q0", "Q1"]          # channel 1 drives and reads Q0, channel 2 Q1 (default: the
                                     #   qubits of [device], in order)
    [pipeline.instruments.awg]
    address = "TCPIP::127.0.0.1::5025::SOCKET"
    timeout = 5.0                    # s one command may take

A subclass names the instruments it needs and writes three methods:

    instruments = ("awg", "digitizer")

    def prepare(self):               # once connected: check identities, reset
    def play(self, program):         # a compiled program -> its data (zento.device.chip.data_of)
    def outputs_off(self):           # stop driving the chip

In them, self.connected[name] is the connection to an instrument (zento.device.scpi.Scpi: send
and ask SCPI over PyVISA; `connect` makes it) and self.channel(qubit) its channel.

The base class does the rest. It connects when a step needs the instruments and turns any fault
into the failure of that step (and so of its task) with the reason, naming the instrument and
the command; it then turns the outputs off and drops the connections, skips the rest of that
task's steps, and connects anew for the next task. It turns the outputs off when the server
announces that a task ended (finished, failed or canceled) and when the worker stops (the server
stops, or its process is gone)."""
import collections
import multiprocessing
import multiprocessing.util
import os
import signal
import threading

from orvane.service import Service

from zento.checks import known_keys, number, qubit_name
from zento.device.chip import Chip
from zento.device.pulses import require_program

DEFAULT_TIMEOUT = 5.0        # s
MAX_TIMEOUT = 3600.0
REMEMBERED = 64              # ended tasks whose late steps are skipped
LOCK_WAIT = 10.0             # s a stopping worker waits for the step in hand


class TaskEnds:
    """The server's word to the instrument stages that a task ended. Made before the workers
    are forked, which inherit it."""

    def __init__(self):
        self._queue = multiprocessing.get_context("fork").Queue()

    def announce(self, tid):
        self._queue.put(tid)

    def next(self):
        return self._queue.get()


class InstrumentStage(Service):
    instruments = ()

    def __init__(self, config=None, ends=None):
        """ends: the TaskEnds of the server, which builds the stage in its worker process;
        without it (in a test's own process) the stage neither hears of task ends nor handles
        the worker's signals."""
        super().__init__()
        self.finished = True  # the last stage: each step leaving it is a finished one
        self.settings = self.check_config(config or {})
        self.connected = {}
        self._lock = threading.Lock()
        self._live = False            # the outputs may be on
        self._failed = (None, "")     # (task, reason) of the last fault
        self._ended = collections.deque(maxlen=REMEMBERED)
        if ends is not None:
            threading.Thread(target=self._hear, args=(ends,), name="task-ends", daemon=True).start()
            signal.signal(signal.SIGTERM, self._terminated)
            multiprocessing.util.Finalize(self, self.close, exitpriority=10)

    # -- what a subclass writes ---------------------------------------------------------------

    def prepare(self):
        raise NotImplementedError

    def play(self, program):
        raise NotImplementedError

    def outputs_off(self):
        raise NotImplementedError

    # -- configuration ------------------------------------------------------------------------

    @classmethod
    def check_config(cls, config):
        """The settings of the stage's instruments and channels in the configuration's
        [pipeline], checked: {"instruments": name -> {"address", "timeout"}, "channels": [...]}."""
        pipeline = config.get("pipeline", {})
        given = pipeline.get("instruments", {})
        if not isinstance(given, dict):
            raise ValueError(f"[pipeline.instruments] must be a table, got {given!r}")
        known_keys("[pipeline.instruments]", given, cls.instruments, "instrument")
        instruments = {}
        for name in cls.instruments:
            table = given.get(name)
            if not isinstance(table, dict):
                raise ValueError(f"{cls.__name__} needs [pipeline.instruments.{name}] with its address")
            known_keys(f"[pipeline.instruments.{name}]", table, ("address", "timeout"))
            address = table.get("address")
            if not isinstance(address, str) or not address or len(address) > 256:
                raise ValueError(f"[pipeline.instruments.{name}] address must be a VISA address such as "
                                 f"'TCPIP::127.0.0.1::5025::SOCKET', got {address!r}")
            timeout = number(f"[pipeline.instruments.{name}] timeout", table.get("timeout", DEFAULT_TIMEOUT),
                             0.001, MAX_TIMEOUT)
            instruments[name] = {"address": address, "timeout": timeout}
        return {"instruments": instruments, "channels": channels(config)}

    def channel(self, qubit):
        """The instruments' channel (from 1) of a qubit."""
        try:
            return self.settings["channels"].index(qubit) + 1
        except ValueError:
            raise ValueError(f"no instrument channel for qubit {qubit!r}; [pipeline] channels has "
                             f"{self.settings['channels']}") from None

    def connect(self, name, address, timeout):
        """The connection to one instrument; another kind of connection overrides this."""
        from zento.device.scpi import Scpi  # here: PyVISA loads only where instruments are used

        return Scpi(name, address, timeout)

    # -- the steps ----------------------------------------------------------------------------

    def execute(self, program):
        require_program(program)
        task = program["task"]
        with self._lock:
            if task in self._ended:
                raise RuntimeError(f"skipped: task {task} has ended")
            if self._failed[0] == task:
                raise RuntimeError(f"skipped after an earlier step failed: {self._failed[1]}")
            try:
                if not self.connected:
                    self._connect()
                self._live = True
                return self.play(program)
            except Exception as error:
                self._failed = (task, str(error))
                self._secure()
                raise

    def _connect(self):
        for name, settings in self.settings["instruments"].items():
            self.connected[name] = self.connect(name, settings["address"], settings["timeout"])
        self.prepare()

    def _disconnect(self):
        for connection in self.connected.values():
            connection.close()
        self.connected = {}

    def _secure(self):
        """The outputs off over fresh connections (one that failed may still owe a reply), which
        are then dropped too. Never raises: what fails is logged, and tried again at the next
        task's end."""
        self._disconnect()
        try:
            self._connect()
            self.outputs_off()
            self._live = False
        except Exception as error:
            self.log.error(f"the outputs may be left on: {error}")
        self._disconnect()

    def _standby(self):
        """The outputs off once a task ended: over the open connections, else over fresh ones."""
        if not self._live:
            return
        if self.connected:
            try:
                self.outputs_off()
                self._live = False
                return
            except Exception as error:
                self.log.error(f"could not turn the outputs off: {error}")
        self._secure()

    def _hear(self, ends):
        while True:
            try:
                tid = ends.next()
            except (EOFError, OSError):  # the server is gone
                return
            with self._lock:
                self._ended.append(tid)
                self._standby()

    def close(self):
        """Outputs off and connections closed: the worker stops."""
        held = self._lock.acquire(timeout=LOCK_WAIT)
        try:
            if self._live:
                self._secure()
            self._disconnect()
        finally:
            if held:
                self._lock.release()

    def shutdown(self, wait=True):
        self.close()
        super().shutdown(wait)

    def _terminated(self, *_):
        """SIGTERM, by which the pipeline ends its workers (and a worker whose server is gone
        ends itself): the outputs off, then the process ends at once. An exception raised here
        could be swallowed by the library call the signal interrupted, and the worker would run on."""
        self.close()
        os._exit(0)


def channels(config):
    """The qubits of the instruments' channels 1, 2, ...: [pipeline] channels, by default the
    simulated chip's qubits in order."""
    given = config.get("pipeline", {}).get("channels")
    if given is None:
        return list(Chip(config).qubits)
    if not isinstance(given, list) or not given:
        raise ValueError(f"[pipeline] channels must list the qubits of the channels, got {given!r}")
    names = [qubit_name(f"[pipeline] channels[{index}]", name) for index, name in enumerate(given)]
    if len(set(names)) != len(names):
        raise ValueError(f"[pipeline] channels name a qubit twice: {names}")
    return names

