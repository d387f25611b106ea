"""The worked instrument stage: an arbitrary-waveform generator drives each qubit's channel with
the program's pulses and triggers a digitizer, which reads every channel out and counts the
shots that read "1". Both speak SCPI over PyVISA; the project's simulated instrument
(zento.device.simulated_instrument) plays the two in front of the simulated chip.

What it sends, per step (n: a qubit's channel):

    awg        SOUR<n>:PULS:DATA start,duration,amplitude,frequency,phase,...   the pulse table
    digitizer  SENS<n>:FREQ <Hz>        the readout tone
    awg        OUTP<n> ON               once per task: the output stays on until the task ends
    digitizer  SENS:DEL <s>             the readout's delay after the trigger
    digitizer  SENS:COUN <shots>        records to take
    digitizer  INIT                     arm
    awg        TRIG                     play the tables once per record
    digitizer  FETC<n>?                 the count of records that read "1"

each command followed by SYST:ERR?. On connecting, each instrument is asked *IDN?, *RST and
*CLS; outputs off is OUTP<n> OFF on every channel."""
from zento.device.chip import data_of
from zento.device.instrument import InstrumentStage

SEGMENT = ("start", "duration", "amplitude", "frequency", "phase")


class AwgDigitizer(InstrumentStage):
    instruments = ("awg", "digitizer")

    def __init__(self, config=None, ends=None):
        super().__init__(config, ends)
        self._on = set()   # channels whose output is on

    def prepare(self):
        for instrument in self.connected.values():
            if not instrument.ask("*IDN?").strip():
                raise RuntimeError(f"{instrument.label} gives no identity to *IDN?")
            instrument.send("*RST")
            instrument.send("*CLS")
        self._on.clear()

    def play(self, program):
        awg, digitizer = self.connected["awg"], self.connected["digitizer"]
        channels = [self.channel(part["qubit"]) for part in program["qubits"]]
        for channel, part in zip(channels, program["qubits"]):
            table = ",".join(repr(float(pulse[key])) for pulse in part["pulses"] for key in SEGMENT)
            awg.send(f"SOUR{channel}:PULS:DATA {table}".rstrip())
            digitizer.send(f"SENS{channel}:FREQ {float(part['readout_frequency'])!r}")
            if channel not in self._on:
                awg.send(f"OUTP{channel} ON")
                self._on.add(channel)
        digitizer.send(f"SENS:DEL {float(program['readout'])!r}")
        digitizer.send(f"SENS:COUN {program['shots']}")
        digitizer.send("INIT")
        awg.send("TRIG")
        counts = [digitizer.ask(f"FETC{channel}?", count_of(program["shots"])) for channel in channels]
        return data_of(program, counts, [part["carrier"] for part in program["qubits"]])

    def outputs_off(self):
        awg = self.connected["awg"]
        for channel in range(1, len(self.settings["channels"]) + 1):
            awg.send(f"OUTP{channel} OFF")
        self._on.clear()


def count_of(shots):
    """The parser of a count of 0 to `shots` records."""
    def parse(reply):
        count = int(reply)
        if not 0 <= count <= shots:
            raise ValueError(f"a count of 0 to {shots} records was asked for")
        return count
    return parse
