"""What a client of the server can run into, beyond the errors the server raises itself (those
arrive as the builtin kinds: PermissionError for a refusal, ValueError for a bad argument...).
The client's own errors have one root, ZentoError."""
from zento.protocol import NAME
from zento.client.messages import explain


class ZentoError(Exception):
    """An error of the zento client itself."""


class Unreachable(ZentoError, ConnectionError):
    """No zento server answers at the address."""

    @classmethod
    def named(cls, error, address):
        """The failure of kybo.connect to reach the server at address, in zento's words."""
        text, foreign = str(error), f"cannot reach {NAME} at {address}: it does not speak the {NAME} protocol"
        if text.startswith(foreign):
            text = f"{address} does not speak the zento protocol{text[len(foreign):]}"
        return cls(text)


class LoginRefused(ZentoError, PermissionError):
    """The server refused the login: a wrong name or password, or a session token it no longer
    takes (revoked, expired)."""


class ServerError(ZentoError, RuntimeError):
    """The server answered a command with its failure text instead of a value."""


class TaskFailed(ServerError):
    """A task ended Failed or Canceled; `outcome` tells how."""

    def __init__(self, outcome):
        super().__init__(f"Task[{outcome.tid}] {outcome.state}: {outcome.reason or 'no reason given'}")
        self.outcome = outcome


class RoutineStopped(ServerError):
    """A run of a routine stopped before its last step; `outcome` tells where and why."""

    def __init__(self, outcome):
        super().__init__(f"Run[{outcome.run}] of routine {outcome.routine} {outcome.state}: "
                         f"{outcome.reason or 'no reason given'}")
        self.outcome = outcome


class RegistryNotSaved(ServerError):
    """A change was made in the server's registry, but its save failed: the next save of that
    registry stores it."""


def failed(reply):
    """Whether a reply is a command's failure text (one beginning with "Failed to ")."""
    return isinstance(reply, str) and reply.startswith("Failed to ")


def checked(reply, **context):
    """The reply of a command that reports failure as a text beginning with "Failed to "; a
    failure is raised with its message (zento.client.messages, given the caller's context)."""
    if failed(reply):
        raise ServerError(explain(reply, **context).text)
    return reply
