"""The zento command: one subcommand per job, `zento serve` runs the experiment server."""
import argparse
import sys

from zento import serve

SUBCOMMANDS = (serve,)  # each: add_to(subparsers), setting the function its parsed arguments run


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zento", description="Experiment server and client of zento.")
    subparsers = parser.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")
    for subcommand in SUBCOMMANDS:
        subcommand.add_to(subparsers)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
