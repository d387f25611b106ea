"""Prints what pyproject.toml declares the project needs, one requirement a line, for
`pip install -r`: the build requirements, the runtime dependencies and the extras named.

usage: python tools/requirements.py [EXTRA...]
"""
import sys
import tomllib
from pathlib import Path


def requirements(declared, extras):
    yield from declared["build-system"]["requires"]
    yield from declared["project"]["dependencies"]
    for extra in extras:
        yield from declared["project"]["optional-dependencies"][extra]


if __name__ == "__main__":
    declared = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())
    print("\n".join(requirements(declared, sys.argv[1:])))
