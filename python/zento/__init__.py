"""zento: the server program built on orvane, its demo stage services and its client."""
from zento.client import Client
from zento.errors import ServerError, TaskFailed, Unreachable
from zento.outcome import Outcome

__all__ = ["Client", "Outcome", "ServerError", "TaskFailed", "Unreachable"]
