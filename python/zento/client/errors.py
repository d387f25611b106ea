"""What a client of the server can run into, beyond the errors the server raises itself (those
arrive as the builtin kinds: PermissionError for a refusal, ValueError for a bad argument...).
The client's own errors have one root, ZentoError."""


class ZentoError(Exception):
    """An error of the zento client itself."""


class Unreachable(ZentoError, ConnectionError):
    """No zento server answers at the address."""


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


def failed(reply):
    """Whether a reply is a command's failure text (one beginning with "Failed to ")."""
    return isinstance(reply, str) and reply.startswith("Failed to ")


def checked(reply):
    """The reply of a command that reports failure as a text beginning with "Failed to "."""
    if failed(reply):
        raise ServerError(reply)
    return reply
