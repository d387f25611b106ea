"""What `zento serve` runs (zento.client.commands.serve parses its options): the server on its home,
its commands published through the gate, until SIGINT, SIGTERM or a client's shutdown; SIGHUP
reloads the home's experiments. The home is made the server's alone and locked first; the port is
bound before the first start's administrator is made, so that a start that cannot serve leaves the
password to be made and shown by the next."""
import ipaddress
import os
import signal
import subprocess
import sys

import kybo

from zento import protocol
from zento.client.commands.web import forwarded
from zento.server import config as configuration
from zento.server import home as homes
from zento.server import object_storage
from zento.server.gate import Gate
from zento.server.program import ZentoServer
from zento.server.terminal import Terminal


def serve(args):
    """Serves with the parsed options of `zento serve` until the server has stopped; the exit code."""
    try:
        config = configuration.load(args.config, host=args.host, port=args.port, system=args.system)
    except configuration.ConfigError as error:
        print(f"zento serve: {error}", file=sys.stderr)
        return 2
    settings = config["server"]
    unusable = object_storage.problem(config["storage"])
    if unusable:
        print(f"zento serve: {unusable}", file=sys.stderr)
        return 1
    try:
        warning = homes.prepare(args.home)
        homes.hold(args.home)  # the lock file stays open, and locked, until the process ends
    except (OSError, homes.HomeInUse) as error:
        print(f"zento serve: {error}", file=sys.stderr)
        return 1
    # before the workers are forked: they print through it too
    sys.stdout = terminal = Terminal(sys.stdout, configuration.LOG_LEVELS[settings["log_level"]])
    if warning:
        terminal.say(f"warning: {warning}")
    server = ZentoServer(args.home, config, say=terminal.say)
    try:
        server.rpc = kybo.Server(Gate(server), protocol.NAME, settings["host"], settings["port"],
                                 max_frame=settings["max_frame"] << 20,
                                 max_connections=settings["max_connections"],
                                 idle_timeout=float(settings["idle_timeout"]),
                                 login_timeout=float(settings["login_timeout"]),
                                 anonymous_connections=settings["anonymous_connections"],
                                 on_close=server.ended, **configuration.tls_files(settings))
    except (OSError, ValueError) as error:  # the port, or a certificate or key it cannot use
        print(f"zento serve: {error}", file=sys.stderr)
        return 1
    made, queued, failed = server.open(settings["system"],
                                       args.admin_password or os.environ.get("ZENTO_ADMIN_PASSWORD"))
    if made:
        terminal.say(f"administrator 'admin' made, password {made} (shown this once)")
    if exposed(server.rpc.host, settings):
        terminal.say(f"warning: serving {server.rpc.host}:{server.rpc.port} without TLS: anyone who can reach "
                     f"this address can call its commands and read or alter every request and reply, passwords "
                     f"included; give certfile and keyfile, or serve on 127.0.0.1")
    server.start()
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, server.on_signal)
    terminal.say(f"serving on {server.rpc.host}:{server.rpc.port}, home {server.home.resolve()}, "
                 f"{len(server.catalog.kinds)} experiments, {queued} waiting task(s) queued again, "
                 f"{failed} interrupted task(s) marked failed")
    if args.web is not None:
        server.companions.append(start_web(args, server.rpc, settings))
    server.serve()
    terminal.say("stopped")
    return 0


def start_web(args, rpc, settings):
    """`zento web` in a process of its own (its requests then take no turns with the server's
    threads), a client of this server like any other; its output goes where this one's does. A
    server speaking TLS has it serve HTTPS with the same certificate unless told another, and
    trust that certificate ($ZENTO_CAFILE, when set, names the CA that issued it instead)."""
    tls = []
    if settings["certfile"]:
        if not args.web_certfile:
            args.web_certfile, args.web_keyfile = settings["certfile"], settings["keyfile"] or None
        if not os.environ.get("ZENTO_CAFILE"):
            tls = ["--cafile", settings["certfile"]]
    return subprocess.Popen([sys.executable, "-m", "zento", "web", "--port", str(args.web), "--server-host",
                             rpc.host, "--server-port", str(rpc.port), *tls, *forwarded(args)])



def exposed(host, settings):
    """Whether the server is reachable beyond this machine without TLS."""
    try:
        return not settings["certfile"] and not ipaddress.ip_address(host).is_loopback
    except ValueError:  # a name, not an address: the listener has said what it knows
        return False
