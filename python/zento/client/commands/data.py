"""Subcommands on a task's data: fetch (to HDF5, netCDF or numpy files) and plot."""
from pathlib import Path

from zento.client.commands.common import Reply, add
from zento.client.export import SUFFIXES

PLOT_SUFFIXES = (".png", ".pdf", ".svg")


def add_to(subparsers):
    parser = add(subparsers, "fetch", fetch, "write a task's data to a file")
    parser.add_argument("tid", type=int)
    parser.add_argument("-o", "--output", required=True, type=suffixed(SUFFIXES), metavar="FILE",
                        help=f"the file; its suffix picks the format: {', '.join(SUFFIXES)}")

    parser = add(subparsers, "plot", plot, "draw a task's data and fit into an image")
    parser.add_argument("tid", type=int)
    parser.add_argument("-o", "--output", required=True, type=suffixed(PLOT_SUFFIXES), metavar="FILE",
                        help=f"the image; its suffix picks the format: {', '.join(PLOT_SUFFIXES)}")
    parser.add_argument("--dpi", type=int, default=100, choices=range(20, 601), metavar="DPI",
                        help="dots per inch, 20 to 600 (default 100: 640x400 pixels)")


def suffixed(suffixes):
    def path(text):
        found = Path(text)
        if found.suffix.lower() not in suffixes:
            raise ValueError(text)
        return found
    path.__name__ = f"file name ending in {'/'.join(suffixes)}"
    return path


def fetch(client, args):
    """Write a task's data to FILE, sorted along the swept axis (the coordinate), every variable
    with its unit and long name, the fitted curve as "fit", the fitted values and their standard
    errors as "fit_<name>" and "stderr_<name>", and as attributes the task, its parameters as run,
    the registry values it read, who ran it where and when, and the registry's commits: netCDF4
    (.h5, .hdf5 or .nc: HDF5 with dimension scales; xarray.open_dataset(FILE, engine="h5netcdf")
    reads it whole) or numpy (.npz, attributes as JSON)."""
    from zento.client.datasets import contents
    from zento.client.export import write

    found = contents(client.loaded(args.tid), args.tid)
    write(found, args.output)
    every = {**found.coords, **found.variables}
    points = len(found.coords[found.dimension][1])
    along = sorted(name for name, (dims, _, _) in every.items() if dims)
    fitted = sorted(name.removeprefix("stderr_") for name in found.variables if name.startswith("stderr_"))
    text = f"Task[{args.tid}]: {points} points of {', '.join(along)}"
    text += f"; fitted {', '.join(fitted)} with standard errors" if fitted else ""
    return Reply({"tid": args.tid, "file": str(args.output), "variables": sorted(every), "points": points},
                 f"{text}; written to {args.output}")


def plot(client, args):
    """Draw a task's data along the swept axis and the fitted curve into an image file."""
    figure = client.plot(args.tid)
    figure.savefig(args.output, dpi=args.dpi)
    width, height = (figure.get_size_inches() * args.dpi).round().astype(int)
    return Reply({"tid": args.tid, "file": str(args.output), "width": int(width), "height": int(height)},
                 f"Task[{args.tid}]: plot written to {args.output} ({width}x{height})")
