"""`zento serve`: the experiment server on a home directory, until SIGINT, SIGTERM or a client's
shutdown. Under the home: checkpoint.db (accounts, the record index, the task journal), dat/ (data
files), cfg/ (registry checkpoints in git), log/ (logs, memory log, bug reports) and experiments/
(plug-in experiments)."""
import os
import signal
import subprocess
import sys

import kybo

from zento import protocol
from zento.web import command as web


def add_to(subparsers):
    parser = subparsers.add_parser("serve", help="run the experiment server",
                                   description=__doc__.split("\n\n")[0])
    parser.add_argument("--home", default=os.environ.get("ZENTO_HOME", "home"),
                        help="the server's home directory (default $ZENTO_HOME or ./home)")
    parser.add_argument("--host", help="address to serve on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, help=f"port to serve on, 0 for a free one (default {protocol.DEFAULT_PORT})")
    parser.add_argument("--config", help="TOML configuration: server, pipeline stages, device, initial settings")
    parser.add_argument("--system", help="the administrator's system, made on the first start (default lab)")
    parser.add_argument("--admin-password",
                        help="the administrator's password on the first start (default "
                             "$ZENTO_ADMIN_PASSWORD, else one is made and printed once)")
    parser.add_argument("--web", type=int, metavar="PORT",
                        help="start the web dashboard beside the server, on this port (0: a free one)")
    web.add_options(parser)
    parser.set_defaults(run=run)


def run(args):
    # the server's modules load only to serve: the client subcommands start without them
    from zento.server import config as configuration
    from zento.server.gate import Gate
    from zento.server.program import ZentoServer

    try:
        config = configuration.load(args.config, host=args.host, port=args.port, system=args.system)
    except configuration.ConfigError as error:
        print(f"zento serve: {error}", file=sys.stderr)
        return 2
    settings = config["server"]
    server = ZentoServer(args.home, config)
    made, queued, failed = server.open(settings["system"],
                                       args.admin_password or os.environ.get("ZENTO_ADMIN_PASSWORD"))
    if made:
        say(f"administrator 'admin' made, password {made} (shown this once)")
    try:
        server.rpc = kybo.Server(Gate(server), protocol.NAME, settings["host"], settings["port"],
                                 max_frame=settings["max_frame"] << 20,
                                 max_connections=settings["max_connections"],
                                 idle_timeout=float(settings["idle_timeout"]),
                                 **configuration.tls_files(settings))
    except (OSError, ValueError) as error:  # the port, or a certificate or key it cannot use
        print(f"zento serve: {error}", file=sys.stderr)
        return 1
    server.start()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, server.on_signal)
    say(f"serving on {server.rpc.host}:{server.rpc.port}, home {server.home.resolve()}, "
        f"{len(server.catalog.kinds)} experiments, {queued} waiting task(s) queued again, "
        f"{failed} interrupted task(s) marked failed")
    dashboard = None if args.web is None else start_web(args, server.rpc, settings)
    try:
        server.serve()
    finally:
        if dashboard is not None:
            dashboard.terminate()
            dashboard.wait(30)
    say("stopped")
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
                             rpc.host, "--server-port", str(rpc.port), *tls, *web.forwarded(args)])


def say(text):
    print(f"zento serve: {text}", flush=True)
