"""The experiments subcommand: what a task may name, and each experiment's parameters with kind,
default, range, unit and a line of help, as the server's catalog gives them (its plug-ins too),
and the limits a fit must meet before it writes the registry."""
from zento.checks import unknown_name
from zento.client.commands.common import Reply, add
from zento.client.tables import table

COLUMNS = [("name", "PARAMETER"), ("kind", "KIND"), ("default", "DEFAULT"), ("range", "RANGE"),
           ("unit", "UNIT"), ("doc", "HELP")]


def add_to(subparsers):
    parser = add(subparsers, "experiments", experiments, "list the experiments, or one's parameters and trust limits")
    parser.add_argument("name", nargs="?", help="the experiment whose parameters and trust limits to show")


def experiments(client, args):
    """The experiments a task may name, with their parameters and what they write; with NAME,
    that experiment's parameters (kind, default, range, unit and what each one does) and the
    limits a fit must meet before it writes the registry: points and shots, the relative standard
    error of each written value, the reduced chi-square, and the values inside the sweep."""
    catalog = client.experiments()
    if args.name:
        return described(client, args.name, catalog)
    rows = [{"name": name, "parameters": ", ".join(schema), "writes": ", ".join(catalog["limits"][name]["writes"])}
            for name, schema in sorted(catalog["experiments"].items())]
    text = table(rows, [("name", "EXPERIMENT"), ("parameters", "PARAMETERS"), ("writes", "WRITES")])
    text += "".join(f"\nnot loaded: {error}" for error in catalog["errors"])
    return Reply(catalog, text)


def described(client, name, catalog=None):
    """The Reply of one experiment: its parameters and the limits its fits must meet."""
    catalog = catalog or client.experiments()
    known = catalog["experiments"]
    if name not in known:
        raise LookupError(unknown_name("experiment", name, known))
    limits = catalog["limits"][name]
    return Reply({"name": name, "parameters": known[name], "limits": limits},
                 f"{parameters(name, known[name])}\n\n{trust(limits)}")


def parameters(name, schema):
    """The parameters of an experiment as a table under a title line."""
    rows = [{"name": key, "kind": param["kind"], "default": param["default"], "range": bounds(param),
             "unit": param.get("unit", ""), "doc": param.get("doc", "")} for key, param in schema.items()]
    return f"parameters of {name} (KEY=VALUE; a sweep's keys dotted, such as {sweep_example(schema)}):\n" + \
        table(rows, COLUMNS)


def trust(limits):
    """What a fit must show before it writes the registry, a line each."""
    lines = ["updates the registry only when:",
             f"  at least {limits['points']} points and {limits['shots']} shots per point",
             f"  each written value's standard error within {limits['least_relative_error']:g} .. "
             f"{limits['most_relative_error']:g} of its scale",
             f"  the reduced chi-square against the shot noise within {limits['reduced_chi2'][0]:g} .. "
             f"{limits['reduced_chi2'][1]:g}"]
    if limits["inside_sweep"]:
        lines.append(f"  {', '.join(limits['inside_sweep'])} inside the range the sweep measured")
    lines.append(f"  writes: {', '.join(limits['writes'])}")
    return "\n".join(lines)


def bounds(param):
    if "low" not in param:
        return ""
    text = f"{number(param['low'])} to {number(param['high'])}"
    if "points" in param:
        text += f", {param['points'][0]} to {param['points'][1]} points"
    return text


def sweep_example(schema):
    swept = next((key for key, param in schema.items() if param["kind"] == "sweep"), None)
    return f"{swept}.points=21" if swept else "shots=500"


def number(value):
    return str(value) if isinstance(value, int) else f"{value:g}"
