"""`zento web`: the lab's web dashboard, a client of a running `zento serve`. It serves on
127.0.0.1 by default, over HTTPS when given a certificate; its users log in with their server
accounts."""
import os
import socket
import sys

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
    import uvicorn

    from zento.web.app import create_app
    from zento.web.settings import Settings

    if not (0 < args.session_idle and 0 < args.session_max_age):
        print("zento web: session times must be above 0", file=sys.stderr)
        return 1
    settings = Settings(args.server_host, args.server_port, args.cafile, args.certfile, args.keyfile,
                        secure=bool(args.web_certfile), idle=args.session_idle, max_age=args.session_max_age)
    try:
        listener = socket.create_server((args.web_host, args.port))
    except OSError as error:
        print(f"zento web: {error}", file=sys.stderr)
        return 1
    scheme = "https" if args.web_certfile else "http"
    host, port = listener.getsockname()[:2]
    print(f"zento web: serving on {scheme}://{host}:{port}, server {args.server_host}:{args.server_port}", flush=True)
    config = uvicorn.Config(create_app(settings), log_level="warning", ws="websockets-sansio",
                            ssl_certfile=args.web_certfile, ssl_keyfile=args.web_keyfile)
    uvicorn.Server(config).run(sockets=[listener])
    return 0
