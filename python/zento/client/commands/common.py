"""What every client subcommand shares: the server's address (--host, --port), --json, the login
with the stored credentials, and the exit codes: 0 done, 1 usage, or a task whose fit wrote nothing
it should have (none found, held back, registry not saved), 2 refused or failed on the server, 3
cannot connect."""
import argparse
import inspect
import json
import os
import sys
from typing import Any, NamedTuple

from zento.client import credentials
from zento.client.client import LOGIN_FIRST, Client
from zento.client.errors import TaskFailed
from zento.protocol import DEFAULT_PORT
from zento.client.tables import loaded_numpy, printable

OK, USAGE, FAILED, UNREACHABLE = 0, 1, 2, 3
UNWRITTEN = 1   # the task ran, but its fit is not in the registry
MAX_PORT = 65535


class UsageError(ValueError):
    """A command line that cannot be carried out as given."""


class Reply(NamedTuple):
    """What a subcommand prints: `value` with --json, `text` otherwise."""
    value: Any
    text: str
    code: int = OK


def json_or_text(text):
    """The value the text reads as in JSON, else the text itself."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def port(text):
    number = int(text)
    if not 0 < number <= MAX_PORT:
        raise ValueError(text)
    return number


def add(subparsers, name, action, summary, login=True, own_help=""):
    """A subcommand whose `action(client, args)` answers a Reply; login: it needs the stored
    credentials (help does not); own_help: the text of a -h/--help that the action answers
    itself (args.help), instead of argparse's."""
    parser = subparsers.add_parser(name, help=summary, description=inspect.cleandoc(action.__doc__ or summary),
                                   formatter_class=argparse.RawDescriptionHelpFormatter, add_help=not own_help)
    if own_help:
        parser.add_argument("-h", "--help", action="store_true", help=own_help)
    parser.add_argument("--host", default=os.environ.get("ZENTO_HOST", "127.0.0.1"),
                        help="the server's address (default $ZENTO_HOST or 127.0.0.1)")
    # a text default goes through `port` as the option would: a bad $ZENTO_PORT is a usage error
    parser.add_argument("--port", type=port, default=os.environ.get("ZENTO_PORT", str(DEFAULT_PORT)),
                        help=f"the server's port (default $ZENTO_PORT or {DEFAULT_PORT})")
    parser.add_argument("--cafile", default=os.environ.get("ZENTO_CAFILE"),
                        help="speak TLS, trusting the server's certificate only if this CA issued it "
                             "(default $ZENTO_CAFILE)")
    parser.add_argument("--certfile", default=os.environ.get("ZENTO_CERTFILE"),
                        help="the certificate to show a server that asks for one (default $ZENTO_CERTFILE)")
    parser.add_argument("--keyfile", default=os.environ.get("ZENTO_KEYFILE"),
                        help="its key, if not in the certificate's file (default $ZENTO_KEYFILE)")
    parser.add_argument("--json", action="store_true", help="print the answer as JSON")
    parser.set_defaults(run=lambda args: run(action, args, login))
    return parser


def run(action, args, login):
    """Connects, logs in, carries out the action and prints its reply; the exit code."""
    try:
        found = credentials.find(args.host, args.port) if login else None
        with Client(args.host, args.port, timeout=10.0, cafile=args.cafile, certfile=args.certfile,
                    keyfile=args.keyfile) as client:
            if found:
                client.login(*found)
            reply = action(client, args)
    except UsageError as error:
        return complain(args, error, USAGE)
    except ConnectionError as error:
        return complain(args, str(error).replace("give cafile", "give --cafile"), UNREACHABLE)
    except TaskFailed as failed:
        reply = Reply(as_json(failed.outcome), str(failed), FAILED)
    except credentials.CredentialsError as error:
        return complain(args, error, USAGE)
    except Exception as error:  # whatever the server refused or failed to do
        hint = " (run `zento login`, or set ZENTO_USER and ZENTO_PASSWORD)" if LOGIN_FIRST in str(error) else ""
        return complain(args, f"{error}{hint}", FAILED)
    print(json.dumps(as_json(reply.value)) if args.json else printable(reply.text), flush=True)
    return reply.code


def complain(args, error, code):
    print(printable(f"zento {args.subcommand}: {error}"), file=sys.stderr)
    return code


def as_json(value):
    """The value in the JSON kinds: arrays as lists, tuples as lists, dataclasses as dicts."""
    if hasattr(value, "__dataclass_fields__"):
        return {key: as_json(getattr(value, key)) for key in value.__dataclass_fields__}
    if isinstance(value, dict):
        return {str(key): as_json(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [as_json(item) for item in value]
    np = loaded_numpy()
    if np is not None and isinstance(value, np.ndarray):
        return value.tolist()
    if np is not None and isinstance(value, np.generic):
        return value.item()
    return value
