"""What `zento web` runs (zento.client.commands.web parses its options): the web app under
uvicorn on a socket bound first, so that the port is known when it was 0."""
import socket
import sys

import uvicorn

from zento.web.app import create_app
from zento.web.settings import Settings


def launch(args):
    """Serves the dashboard with the parsed options of `zento web` until SIGINT or SIGTERM."""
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
