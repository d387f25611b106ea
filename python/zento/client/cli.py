"""The zento command: `zento serve` runs the experiment server, `zento web` its web dashboard;
the other subcommands are its client. Exit codes: 0 done, 1 usage, 2 refused or failed on the
server, 3 cannot connect."""
import argparse
import sys

from zento.client.commands import data, migrate, registry, routines, serve, session, tasks, web, whoami
from zento.client.commands.common import USAGE

# each: add_to(subparsers), setting the function its parsed arguments run
SUBCOMMANDS = (serve, web, migrate, session, whoami, tasks, data, registry, routines)
EPILOG = """Every client subcommand takes --host and --port (default $ZENTO_HOST and $ZENTO_PORT, else
127.0.0.1 and 2088), --cafile for a server speaking TLS, and --json. Log in once with `zento login`, or set ZENTO_USER and ZENTO_PASSWORD.
Exit codes: 0 done, 1 usage, 2 refused or failed on the server, 3 cannot connect."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


def main(argv=None):
    parser = Parser(prog="zento", description="Experiment server and client of zento.", epilog=EPILOG,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    subparsers = parser.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")
    for subcommand in SUBCOMMANDS:
        subcommand.add_to(subparsers)
    parser.set_defaults(subcommands=list(subparsers.choices))  # for `zento help`
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
