"""The simulated instrument: an arbitrary-waveform generator and a digitizer in one box in front of
the simulated chip, speaking SCPI on a TCP port of the loopback (VISA address
TCPIP::127.0.0.1::<port>::SOCKET). Channel n drives and reads the n-th qubit of [pipeline]
channels (by default the chip's qubits in order). Any number of connections share the box, so
the AWG and the digitizer may be two sessions on one address.

    *IDN?  *RST  *CLS  *OPC?  SYST:ERR?
    SOUR<n>:PULS:DATA s,s,a,Hz,rad,...   channel n's pulse table: start, duration, amplitude,
                                         carrier frequency and phase of each pulse (none: empty)
    OUTP<n> ON|OFF, OUTP<n>?             channel n's output; an output that is off plays nothing
    SENS<n>:FREQ <Hz>                    channel n's readout tone
    SENS:DEL <s>, SENS:COUN <records>    the readout's delay after the trigger; records to take
    INIT                                 arms the digitizer
    TRIG                                 plays the tables once per record of the armed digitizer
    FETC<n>?                             channel n's count of records that read "1"

A message may hold several commands, ";" between them, and gets their replies in one line, ";"
between them. A command the box cannot carry out adds an error (-113 undefined header, -114 bad
channel, -222 out of range, -224 bad value, -221 settings conflict, -230 no data) to the queue
SYST:ERR? reads. For tests, `misbehave(fault, command)` makes the box fail the next command of
that header once: "silent" (no reply to its message), "drop" (the connection closes), "error" (an
execution error instead) or "garble" (a reply that does not parse).

    python -m zento.device.simulated_instrument --port 5025 --config lab.toml"""
import argparse
import collections
import re
import signal
import socket
import socketserver
import sys
import threading

import numpy as np

from zento.device.chip import Chip
from zento.device.instrument import channels as channel_names
from zento.device.pulses import MAX_PROGRAM, MAX_SHOTS

IDENTITY = "zento,simulated AWG and digitizer,SIM-1,1.0"
MAX_LINE = 1 << 20           # bytes of one command
MAX_ERRORS = 32
MAX_SEGMENTS = 1000
FAULTS = ("silent", "drop", "error", "garble")
HEADER = re.compile(r"(\*?[A-Z]+(?::[A-Z]+)*?)(\d*)((?::[A-Z]+)*)(\??)$")


class ScpiError(Exception):
    def __init__(self, code, text):
        super().__init__(f'{code},"{text}"')


class Box:
    """The state of the instrument and its answers to commands; one lock keeps commands of all
    connections apart."""

    def __init__(self, config=None):
        self.chip = Chip(config)
        self.qubits = channel_names(config or {})
        for name in self.qubits:
            self.chip.qubit(name)  # each channel's qubit must be on the chip
        self.rng = np.random.default_rng(self.chip.seed)
        self.errors = collections.deque()
        self.lock = threading.Lock()
        self.faults = {}
        self.reset()

    def reset(self):
        count = len(self.qubits)
        self.tables = [[] for _ in range(count)]
        self.outputs = [False] * count
        self.tones = [0.0] * count
        self.delay, self.records, self.armed = 0.0, 1000, False
        self.counts = None

    def misbehave(self, fault, command):
        """The next command with this header (such as "FETC1?") fails once as `fault` says."""
        if fault not in FAULTS:
            raise ValueError(f"fault must be one of {FAULTS}, got {fault!r}")
        with self.lock:
            self.faults[command.upper()] = fault

    def fault(self, header):
        with self.lock:
            return self.faults.pop(header, None)

    def answer(self, command):
        """The reply to one command, or None for a command without one."""
        header, _, rest = command.strip().partition(" ")
        with self.lock:
            try:
                return self._carry_out(header.upper(), [p.strip() for p in rest.split(",")] if rest.strip() else [])
            except ScpiError as error:
                self._queue(error)
                return None

    def report(self, code, text):
        """Adds an error to the queue, as a command that failed does."""
        with self.lock:
            self._queue(ScpiError(code, text))

    def _queue(self, error):
        if len(self.errors) < MAX_ERRORS:
            self.errors.append(str(error))
        else:
            self.errors[-1] = '-350,"Queue overflow"'

    def _carry_out(self, header, params):
        found = HEADER.match(header)
        if not found:
            raise ScpiError(-113, "Undefined header")
        name, suffix, tail, query = found.groups()
        key = f"{name}{'<n>' if suffix else ''}{tail}{query}"
        command = COMMANDS.get(key)
        if command is None:
            raise ScpiError(-113, "Undefined header")
        args = [self._channel(suffix)] if suffix else []
        return command(self, *args, params)

    def _channel(self, suffix):
        channel = int(suffix)
        if not 1 <= channel <= len(self.qubits):
            raise ScpiError(-114, "Header suffix out of range")
        return channel - 1

    # -- the commands ---------------------------------------------------------------------------

    def _identify(self, params):
        return IDENTITY

    def _reset(self, params):
        self.reset()

    def _clear(self, params):
        self.errors.clear()

    def _complete(self, params):
        return "1"

    def _error(self, params):
        return self.errors.popleft() if self.errors else '0,"No error"'

    def _segments(self, channel, params):
        values = [_number(text) for text in params]
        if len(values) % 5 or len(values) > 5 * MAX_SEGMENTS:
            raise ScpiError(-224, "Illegal parameter value")
        pulses = [dict(zip(("start", "duration", "amplitude", "frequency", "phase"), values[i:i + 5]))
                  for i in range(0, len(values), 5)]
        for pulse in pulses:
            if not (0 <= pulse["start"] <= MAX_PROGRAM and 0 <= pulse["duration"] <= MAX_PROGRAM
                    and abs(pulse["amplitude"]) <= 1 and 0 < pulse["frequency"] <= 50e9):
                raise ScpiError(-222, "Data out of range")
        self.tables[channel] = pulses

    def _output(self, channel, params):
        if len(params) != 1 or params[0].upper() not in ("ON", "OFF", "1", "0"):
            raise ScpiError(-224, "Illegal parameter value")
        self.outputs[channel] = params[0].upper() in ("ON", "1")

    def _output_state(self, channel, params):
        return "1" if self.outputs[channel] else "0"

    def _tone(self, channel, params):
        self.tones[channel] = _single(params, 0.0, 50e9)

    def _delay(self, params):
        self.delay = _single(params, 0.0, MAX_PROGRAM)

    def _records(self, params):
        value = _single(params, 1, MAX_SHOTS)
        if not float(value).is_integer():
            raise ScpiError(-224, "Illegal parameter value")
        self.records = int(value)

    def _arm(self, params):
        self.armed, self.counts = True, None

    def _trigger(self, params):
        if not self.armed:
            raise ScpiError(-221, "Settings conflict; the digitizer is not armed")
        counts = []
        for name, table, on, tone in zip(self.qubits, self.tables, self.outputs, self.tones):
            chance = self.chip.chance(name, table if on else [], self.delay, tone)
            counts.append(int(self.rng.binomial(self.records, chance)))
        self.armed, self.counts = False, counts

    def _fetch(self, channel, params):
        if self.counts is None:
            raise ScpiError(-230, "Data corrupt or stale")
        return str(self.counts[channel])


COMMANDS = {
    "*IDN?": Box._identify, "*RST": Box._reset, "*CLS": Box._clear, "*OPC?": Box._complete,
    "SYST:ERR?": Box._error, "SOUR<n>:PULS:DATA": Box._segments, "OUTP<n>": Box._output,
    "OUTP<n>?": Box._output_state, "SENS<n>:FREQ": Box._tone, "SENS:DEL": Box._delay,
    "SENS:COUN": Box._records, "INIT": Box._arm, "TRIG": Box._trigger, "FETC<n>?": Box._fetch,
}


def _number(text):
    try:
        value = float(text)
    except ValueError:
        raise ScpiError(-224, "Illegal parameter value") from None
    if not np.isfinite(value):
        raise ScpiError(-224, "Illegal parameter value")
    return value


def _single(params, low, high):
    if len(params) != 1:
        raise ScpiError(-224, "Illegal parameter value")
    value = _number(params[0])
    if not low <= value <= high:
        raise ScpiError(-222, "Data out of range")
    return value


class _Connection(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        box = self.server.box
        while True:
            line = self.rfile.readline(MAX_LINE)
            if not line:
                return
            if not line.endswith(b"\n"):   # longer than a command may be: the rest is dropped
                while line and not line.endswith(b"\n"):
                    line = self.rfile.readline(MAX_LINE)
                box.report(-223, "Too much data")
                continue
            replies = []
            commands = [part.strip().lstrip(":") for part in line.decode("ascii", "replace").split(";")]
            for command in filter(None, commands):
                fault = box.fault(command.partition(" ")[0].upper())
                if fault == "drop":
                    return
                if fault == "silent":
                    replies = []
                    break
                if fault == "error":
                    box.report(-200, "Execution error")
                    continue
                reply = box.answer(command)
                if reply is not None:
                    replies.append("#\x01?garbled" if fault == "garble" else reply)
            if replies:
                self.wfile.write(f"{';'.join(replies)}\n".encode())


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class SimulatedInstrument:
    """The box served on host:port (0: a free port) from a thread of this process, until close().

        with SimulatedInstrument(config) as instrument:
            instrument.address            # "TCPIP::127.0.0.1::<port>::SOCKET"
            instrument.box.misbehave("silent", "FETC1?")"""

    def __init__(self, config=None, host="127.0.0.1", port=0):
        self.box = Box(config)
        self._server = _Server((host, port), _Connection)
        self._server.box = self.box
        self.host, self.port = self._server.server_address[:2]
        self._thread = threading.Thread(target=self._server.serve_forever, name="simulated-instrument", daemon=True)
        self._thread.start()

    @property
    def address(self):
        return f"TCPIP::{self.host}::{self.port}::SOCKET"

    def outputs(self):
        """qubit -> whether its channel's output is on."""
        with self.box.lock:
            return dict(zip(self.box.qubits, self.box.outputs))

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def main(argv=None):
    from zento.server.config import ConfigError, load

    parser = argparse.ArgumentParser(prog="python -m zento.device.simulated_instrument",
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="address to serve on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=5025, help="port to serve on, 0 for a free one (default 5025)")
    parser.add_argument("--config", help="the server's TOML configuration: its [device] and [pipeline] channels")
    args = parser.parse_args(argv)
    try:
        instrument = SimulatedInstrument(load(args.config), args.host, args.port)
    except (ConfigError, ValueError, OSError) as error:
        print(f"simulated instrument: {error}", file=sys.stderr)
        return 2
    stop = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.set())
    print(f"simulated instrument: serving {instrument.address}, channels {', '.join(instrument.box.qubits)}",
          flush=True)
    stop.wait()
    instrument.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
