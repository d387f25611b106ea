"""`zento serve`: the experiment server on a home directory, until SIGINT, SIGTERM or a client's
shutdown; SIGHUP reloads the home's experiments. Under the home: checkpoint.db (accounts, the
record index, the task journal), dat/ (data files), cfg/ (registry checkpoints in git), log/
(logs, memory log, bug reports) and experiments/ (plug-in experiments)."""
import os

from zento import protocol
from zento.client.commands import web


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
    # the server loads only to serve: the client subcommands start without it
    from zento.server.serve import serve

    return serve(args)
