"""Writes a .pyi stub next to each compiled module, read from the modules themselves.

usage: python tools/stubgen ROOT MODULE...
ROOT is the directory the modules are imported from (the package tree holding them).
"""
import importlib
import sys
from pathlib import Path

from stub_render import render_module


def main(root, names):
    root = Path(root).resolve()
    sys.path.insert(0, str(root))
    modules = [importlib.import_module(name) for name in names]
    for module in modules:
        if root not in Path(module.__file__).resolve().parents:
            sys.exit(f"stubgen: {module.__name__} was imported from {module.__file__}, not {root}")
    elsewhere = {cls.__name__: module.__name__ for module in modules
                 for cls in vars(module).values()
                 if isinstance(cls, type) and cls.__module__ == module.__name__}
    for module in modules:
        target = root.joinpath(*module.__name__.split(".")).with_suffix(".pyi")
        target.write_text(render_module(module, elsewhere))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
