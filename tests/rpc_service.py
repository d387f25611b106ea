"""A remote-call service run in its own process by the kybo tests.

python rpc_service.py echo HOST PORT [MAX_FRAME]      serves Echo
python rpc_service.py database HOST PORT HOME         serves a local DataBase of HOME

Prints "ready PORT" once serving; closes the server and exits 0 when its standard input ends.
"""
import builtins
import sys
import time

import numpy as np

import kybo


class CustomError(Exception):
    pass


class Echo:
    def echo(self, value):
        return value

    def pair(self, first, second=0, **rest):
        return first, second, rest

    def whoami(self):
        return kybo.client()

    def fail(self, kind, text):
        if kind == "CustomError":
            raise CustomError(text)
        raise getattr(builtins, kind)(text)

    def array(self, size):
        return np.arange(size, dtype=np.uint8)

    def sleep(self, seconds):
        time.sleep(seconds)
        return seconds

    def opaque(self):
        return object()

    def _private(self):
        return "hidden"


def main(kind, host, port, extra=None):
    if kind == "database":
        from orvane.bases.ledger import DataBase

        target, options = DataBase(extra), {}
    else:
        target, options = Echo(), ({"max_frame": int(extra)} if extra else {})
    with kybo.Server(target, "ZentoServer", host=host, port=int(port), **options) as server:
        print("ready", server.port, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main(*sys.argv[1:])
