"""`zento web`: the lab's web dashboard, a client of a running `zento serve`. It serves on
127.0.0.1 by default, over HTTPS when given a certificate; its users log in with their server
accounts."""
import os

from zento.protocol import DEFAULT_PORT

DEFAULT_WEB_PORT = 8088


def add_to(subparsers):
    parser = subparsers.add_parser("web", help="serve the lab's web dashboard", description=__doc__.split("\n\n")[0])
    add_options(parser)
    parser.add_argument("--server-host", default=os.environ.get("ZENTO_HOST", "127.0.0.1"),
                        help="the experiment server's address (default $ZENTO_HOST or 127.0.0.1)")
    parser.add_argument("--server-port", type=int, default=int(os.environ.get("ZENTO_PORT", DEFAULT_PORT)),
                        help=f"the experiment server's port (default $ZENTO_PORT or {DEFAULT_PORT})")
    parser.add_argument("--cafile", default=os.environ.get("ZENTO_CAFILE"),
                        help="the server speaks TLS: trust its certificate only if this CA issued it")
    parser.add_argument("--certfile", default=os.environ.get("ZENTO_CERTFILE"),
                        help="the certificate to show a server that asks for one")
    parser.add_argument("--keyfile", default=os.environ.get("ZENTO_KEYFILE"), help="its key")
    parser.add_argument("--port", type=int, default=DEFAULT_WEB_PORT,
                        help=f"port to serve the dashboard on, 0 for a free one (default {DEFAULT_WEB_PORT})")
    parser.set_defaults(run=run)


def add_options(parser):
    """The options `zento web` shares with `zento serve --web`."""
    parser.add_argument("--web-host", default="127.0.0.1", help="address to serve the dashboard on (default 127.0.0.1)")
    parser.add_argument("--web-certfile", help="serve the dashboard over HTTPS with this certificate (PEM)")
    parser.add_argument("--web-keyfile", help="the certificate's key, if not in its file")
    parser.add_argument("--session-idle", type=float, default=1800.0,
                        help="seconds a dashboard session lives without a request (default 1800)")
    parser.add_argument("--session-max-age", type=float, default=43200.0,
                        help="seconds a dashboard session lives at most (default 43200)")


def forwarded(args):
    """The shared options as `zento web` takes them, for a dashboard started by `zento serve`."""
    given = ["--web-host", args.web_host, "--session-idle", str(args.session_idle),
             "--session-max-age", str(args.session_max_age)]
    for option in ("web_certfile", "web_keyfile"):
        if getattr(args, option):
            given += [f"--{option.replace('_', '-')}", getattr(args, option)]
    return given


def run(args):
    # the web app loads only to serve: the other subcommands start without it
    from zento.web.launch import launch

    return launch(args)
