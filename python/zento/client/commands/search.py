"""`zento search`: the ended runs of every setup sharing the index, by what they were and found."""
from zento.client.commands.common import Reply, add
from zento.client.tables import table

COLUMNS = [("tid", "TID"), ("ended", "ENDED"), ("experiment", "EXPERIMENT"), ("qubit", "QUBIT"), ("user", "USER"),
           ("system", "SYSTEM"), ("status", "STATUS")]
QUALITY = ("points", "chi2")   # said by the fit, not found by it: left out of the table's FIT column


def add_to(subparsers):
    parser = add(subparsers, "search", search, "search the ended runs by experiment, qubit, time and fitted value")
    for option, meaning in (("experiment", "of this experiment"), ("qubit", "on this qubit"), ("user", "of this user"),
                            ("system", "of this system (administrators: of any; default every one you may see)"),
                            ("status", "that ended so: Finished, Failed or Canceled")):
        parser.add_argument(f"--{option}", default="", help=f"only runs {meaning}")
    parser.add_argument("--since", default="", help="ended at or after this time (2026-12-13 or '2026-12-13 09:30')")
    parser.add_argument("--until", default="", help="ended before this time")
    parser.add_argument("--quantity", default="", help="a fitted quantity (pi_amp, T2star) or a registry path the "
                                                        "run wrote (Q0.setting.pi_amp): only runs with a value of it")
    parser.add_argument("--low", type=float, help="its value at least this")
    parser.add_argument("--high", type=float, help="its value at most this")
    parser.add_argument("--limit", type=int, default=50, help="at most this many runs (default 50, at most 500)")
    parser.add_argument("--cursor", default="", help="the page after the one that printed this cursor")


def search(client, args):
    """The ended runs you may see (your system's; an administrator's: every system's), newest
    first, one line per task and qubit, with what the fit found. Filters combine:

        zento search --experiment ramsey --qubit Q3 --since 2026-12-08 --until 2026-12-09
        zento search --quantity T2star --low 20e-6 --high 30e-6

    A further page is shown by the --cursor printed under the table; --json prints
    {"runs": [...], "next": cursor}, each run with its fitted values, their standard errors and
    the registry values it wrote."""
    found = client.search(experiment=args.experiment, qubit=args.qubit, user=args.user, system=args.system,
                          status=args.status, since=args.since, until=args.until, quantity=args.quantity,
                          low=args.low, high=args.high, limit=args.limit, cursor=args.cursor)
    runs = found["runs"]
    if not runs:
        return Reply(found, "no run found")
    shown = args.quantity or "fit"
    for run in runs:
        run[shown] = described(run, args.quantity)
    lines = [table(runs, COLUMNS + [(shown, shown.upper() if shown == "fit" else shown)])]
    if found["next"]:
        lines.append(f"more: --cursor '{found['next']}'")
    return Reply(found, "\n".join(lines))


def described(run, quantity):
    """The run's value of the quantity with its error, or else its fitted values, shortly."""
    if quantity:
        fitted = run["fit"].get(quantity)
        return short(fitted) if fitted else f"{run['updates'][quantity]:.6g}" if quantity in run["updates"] else None
    return ", ".join(f"{name}={short(one)}" for name, one in run["fit"].items() if name not in QUALITY) or None


def short(fitted):
    error = fitted["error"]
    return f"{fitted['value']:.6g}" + ("" if error is None else f" ± {error:.2g}")
