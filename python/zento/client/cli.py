"""The zento command: `zento serve` runs the experiment server, `zento web` its web dashboard;
the other subcommands are its client. Exit codes: 0 done, 1 usage or a fit not written to the
registry, 2 refused or failed on the server, 3 cannot connect."""
import argparse
import os
import sys

from zento.client import completion
from zento.client.commands import (accounts, data, experiments, migrate, registry, routines, search, serve, session,
                                   tasks, web, whoami)
from zento.client.commands.common import USAGE
from zento.version import VERSION

# each: add_to(subparsers), setting the function its parsed arguments run
SUBCOMMANDS = (serve, web, migrate, session, whoami, accounts, tasks, search, experiments, data, registry, routines,
               completion)
EPILOG = """Every client subcommand takes --host and --port (default $ZENTO_HOST and $ZENTO_PORT, else
127.0.0.1 and 2088), --cafile for a server speaking TLS, and --json. Log in once with `zento login`, or set ZENTO_USER and ZENTO_PASSWORD.
Exit codes: 0 done, 1 usage or a task's fit not written to the registry (none found, held back,
registry not saved), 2 refused or failed on the server, 3 cannot connect."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


def parser():
    """The zento command's arguments: every subcommand with its options."""
    top = Parser(prog="zento", description="Experiment server and client of zento.", epilog=EPILOG,
                 formatter_class=argparse.RawDescriptionHelpFormatter)
    top.add_argument("--version", action="version", version=f"zento {VERSION}")
    subparsers = top.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")
    for subcommand in SUBCOMMANDS:
        subcommand.add_to(subparsers)
    top.set_defaults(parser=top, subcommands=list(subparsers.choices))  # for completion and `zento help`
    return top


def main(argv=None):
    try:
        args = parser().parse_args(argv)
        return args.run(args)
    except BrokenPipeError:
        # the reader stopped reading (`zento help | head -2`): nothing more to say, and nothing
        # left to flush into the closed pipe at exit
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
