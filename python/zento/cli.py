"""The zento command."""
import argparse


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zento", description="Server and client of orvane.")
    parser.parse_args(argv)
    parser.print_usage()
