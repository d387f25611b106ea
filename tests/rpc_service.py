"""A remote-call service run in its own process by the kybo tests.

python rpc_service.py echo HOST PORT [OPTION=VALUE...]       serves Echo
python rpc_service.py FILE:FUNCTION HOST PORT [OPTION=VALUE...]  serves what FUNCTION of FILE makes
python rpc_service.py database HOST PORT HOME                serves a local DataBase of HOME

OPTIONs are keyword arguments of kybo.Server (max_frame, max_connections, idle_timeout).

Prints "ready PORT" once serving; closes the server and exits 0 when its standard input ends.
"""
import builtins
import importlib.util
import os
import resource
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

    def starve(self):
        """Leaves this process no room for another thread's stack (8 MiB)."""
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + (2 << 20), resource.RLIM_INFINITY))

    def feed(self):
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def built(source):
    path, function = source.rsplit(":", 1)
    spec = importlib.util.spec_from_file_location("served", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return getattr(module, function)()


def main(kind, host, port, *extra):
    ready = sys.stdout
    sys.stdout = open(os.devnull, "w")  # log lines of the served object: nobody reads them
    options = {}
    if kind == "database":
        from orvane.bases.ledger import DataBase

        target = DataBase(extra[0])
    else:
        options = {name: float(value) if "." in value else int(value)
                   for name, value in (option.split("=") for option in extra)}
        target = Echo() if kind == "echo" else built(kind)
    with kybo.Server(target, "ZentoServer", host=host, port=int(port), **options) as server:
        print("ready", server.port, file=ready, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main(*sys.argv[1:])
