"""One instrument speaking SCPI through PyVISA (the pure-Python back end pyvisa-py): commands
whose errors are read back from the instrument's error queue, and queries whose replies are
parsed. Every fault raises InstrumentError naming the instrument, its address and the command:
no answer within the time-out, a lost connection, an error in SYST:ERR?, a reply that does not
parse."""
import functools
import socket

import pyvisa
from pyvisa.constants import StatusCode
from pyvisa.errors import VisaIOError

NO_ERROR = "0"


class InstrumentError(RuntimeError):
    """An instrument failed a command."""

    def __init__(self, instrument, command, why):
        super().__init__(f"{instrument}: {command}: {why}")


@functools.cache
def resource_manager():
    return pyvisa.ResourceManager("@py")


class Scpi:
    """The instrument `name` at a VISA address, such as "TCPIP::127.0.0.1::5025::SOCKET"; each
    command may take `timeout` seconds."""

    def __init__(self, name, address, timeout):
        self.label = f"instrument {name} ({address})"
        self.timeout = timeout
        milliseconds = max(1, round(timeout * 1000))
        try:
            self.resource = resource_manager().open_resource(
                address, read_termination="\n", write_termination="\n", timeout=milliseconds,
                open_timeout=milliseconds)
        except (VisaIOError, ValueError, OSError) as error:
            raise InstrumentError(self.label, "open", f"cannot connect: {error}") from None

    def send(self, command):
        """Sends a command, then asks the error queue whether the instrument took it."""
        header = command.partition(" ")[0]   # faults name the command without its data
        # one message: a second small write would wait for the instrument to acknowledge the first
        reply = self._io(header, lambda: self.resource.query(f"{command};:SYST:ERR?"))
        code, _, text = reply.partition(",")
        if not code.strip().lstrip("+-").isdigit():
            raise InstrumentError(self.label, header, f"unparsable reply to SYST:ERR? {reply!r:.80}")
        if code.strip().lstrip("+") != NO_ERROR:
            raise InstrumentError(self.label, header, f"the instrument reports error {code.strip()},{text.strip()}")

    def ask(self, command, parse=str):
        """The reply to a query, read by `parse`; a reply it refuses is a fault."""
        header = command.partition(" ")[0]
        reply = self._io(header, lambda: self.resource.query(command))
        try:
            return parse(reply)
        except ValueError as error:
            raise InstrumentError(self.label, header, f"unparsable reply {reply!r:.80}: {error}") from None

    def _io(self, command, transfer):
        try:
            return transfer()
        except ConnectionRefusedError:
            raise InstrumentError(self.label, command, "cannot connect: the connection was refused") from None
        except OSError as error:
            raise InstrumentError(self.label, command, f"the connection was lost ({error.strerror or error})") from None
        except UnicodeDecodeError:
            raise InstrumentError(self.label, command, "unparsable reply: not text") from None
        except VisaIOError as error:
            if self._peer_closed():
                raise InstrumentError(self.label, command, "the connection was lost") from None
            if error.error_code == StatusCode.error_timeout:
                raise InstrumentError(self.label, command, f"no answer in {self.timeout:g} s (time-out)") from None
            raise InstrumentError(self.label, command, str(error)) from None

    def _peer_closed(self):
        """Whether the instrument closed a socket connection: pyvisa-py reports that as a time-out."""
        session = getattr(self.resource.visalib, "sessions", {}).get(self.resource.session)
        link = getattr(session, "interface", None)
        if not isinstance(link, socket.socket):
            return False
        try:
            return link.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def close(self):
        try:
            self.resource.close()
        except (VisaIOError, OSError):  # closing what failed may fail again; it is gone either way
            pass
