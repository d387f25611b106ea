"""`zento migrate --to postgresql://...`: moves a home's record index, accounts and task journal
from its checkpoint.db into an empty PostgreSQL database and checks the counts; then serve with
[database] url set to that address. Data files and registry checkpoints stay where they are."""
import os
import sys

from zento.client.commands.common import FAILED, USAGE


def add_to(subparsers):
    parser = subparsers.add_parser("migrate", help="move a home's index, accounts and journal to PostgreSQL",
                                   description=__doc__.split("\n\n")[0])
    parser.add_argument("--home", default=os.environ.get("ZENTO_HOME", "home"),
                        help="the server's home directory (default $ZENTO_HOME or ./home)")
    parser.add_argument("--to", required=True, metavar="URL",
                        help="the PostgreSQL database, postgresql://user@host:port/db")
    parser.set_defaults(run=run)


def run(args):
    # the server's modules load only here: the client subcommands start without them
    from zento.server.config import DATABASE_SCHEMES
    from zento.server.transfer import transfer

    if not args.to.startswith(DATABASE_SCHEMES):
        print(f"zento migrate: --to must begin with {' or '.join(DATABASE_SCHEMES)}, got {args.to!r}",
              file=sys.stderr)
        return USAGE
    if not os.path.isfile(os.path.join(args.home, "checkpoint.db")):
        print(f"zento migrate: {args.home} has no checkpoint.db", file=sys.stderr)
        return FAILED
    try:
        transfer(args.home, args.to, say=lambda text: print(f"zento migrate: {text}", flush=True))
    except RuntimeError as error:  # TransferError, or the database's own
        print(f"zento migrate: {error}", file=sys.stderr)
        return FAILED
    return 0
