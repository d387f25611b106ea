"""The demo: a qubit calibrated as a client does it, against a real `zento serve`.

    python3 -m zento.demo [HOME]    HOME defaults to $ZENTO_HOME or ./home; runs again on the same home

It starts the server on HOME on a free port with a simulated chip whose truth it chooses, signs
up the demo user and system on the first run, then: spectroscopy finds the qubit's frequency, Rabi
the pi pulse's amplitude, Ramsey T2* (and the frequency refined). The server writes each fit into
the registry and commits it; the demo reads the values back, plots each task into HOME/plots/,
compares the fits with the truth, shows the registry's history and what the run changed, and shuts
the server down."""
import os
import sys
import tomllib
from pathlib import Path

from zento.client.client import Client
from zento.device.chip import Chip
from zento.server.launcher import ServerProcess
from zento.client.tables import table

USER, PASSWORD, SYSTEM, QUBIT = "demo", "demo-pw", "demo", "Q0"
ADMIN_PASSWORD = "demo-admin-pw"
CONFIG = """# written by the demo at each run: the simulated chip's truth
[server]
log_level = "info"

[device.qubits.Q0]
frequency = 4.8723e9
pi_amp = 0.43
T2star = 18e-6
"""
CALIBRATION = ("spectroscopy", "rabi", "ramsey")
# (what, experiment, fitted key, truth's attribute, unit scale, unit)
COMPARED = [("frequency", "spectroscopy", "frequency", "frequency", 1e6, "MHz"),
            ("frequency", "ramsey", "frequency", "frequency", 1e6, "MHz"),
            ("pi_amp", "rabi", "pi_amp", "pi_amp", 1.0, ""),
            ("T2*", "ramsey", "T2star", "T2star", 1e-6, "µs")]


def main(home):
    home = Path(home).resolve()
    home.mkdir(parents=True, exist_ok=True)
    config = home / "demo.toml"
    config.write_text(CONFIG, encoding="utf-8")
    truth = Chip(tomllib.loads(CONFIG)).qubit(QUBIT)
    print(f"home {home}")
    with ServerProcess(home, config, ADMIN_PASSWORD, home / "log" / "demo-serve.out") as server:
        print(f"zento serve running on {server.host}:{server.port} (pid {server.process.pid})")
        try:
            admin = Client(server.host, server.port, "admin", ADMIN_PASSWORD)
        except PermissionError:
            print(f"the administrator of {home} has another password than the demo's; give the demo a new HOME")
            return 1
        with admin, sign_in(admin, server) as client:
            outcomes = calibrate(client, home / "plots")
            report(client, outcomes, truth)
            code = server.stop(admin)
        clean = not server.leftovers()
    print(f"server stopped (exit {code}), {'no process left behind' if clean else 'processes were left behind'}")
    return 0 if code == 0 and clean else 1


def sign_in(admin, server):
    """The demo user's client; the user and its system are made on the first run."""
    if USER not in {account["user"] for account in admin.users()}:  # a failed login would not tell
        print(admin.adduser(USER, SYSTEM, PASSWORD).replace("\r\n", "; "))
    return Client(server.host, server.port, USER, PASSWORD)


def calibrate(client, plots):
    plots.mkdir(exist_ok=True)
    outcomes = {}
    for experiment in CALIBRATION:
        print(f"\n{experiment} on {QUBIT}")
        outcome = client.submit(experiment, qubit=QUBIT, progress=sys.stdout)
        figure = plots / f"task{outcome.tid}_{experiment}.png"
        client.plot(outcome.tid).savefig(figure)
        print(f"  {outcome.summary}")
        for path in outcome.updates:
            print(f"  registry {path} = {client.registry[path]!r}")
        print(f"  plot {figure}")
        outcomes[experiment] = outcome
    return outcomes


def report(client, outcomes, truth):
    rows = []
    for what, experiment, key, attribute, scale, unit in COMPARED:
        fit, error, true = outcomes[experiment].fit[key], outcomes[experiment].stderr[key], getattr(truth, attribute)
        rows.append({"what": f"{what} ({experiment})", "fitted": f"{fit / scale:.4f} ± {error / scale:.4f} {unit}",
                     "truth": f"{true / scale:.4f} {unit}", "off": f"{(fit - true) / true:+.2e}"})
    print("\nfitted against the simulated device's truth\n" +
          table(rows, [("what", "PARAMETER"), ("fitted", "FITTED"), ("truth", "TRUTH"), ("off", "RELATIVE ERROR")]))

    # the commits of tasks, oldest first; the others are changes by hand (the new system's settings)
    history = [{**commit, "commit": commit["commit"][:10]} for commit in reversed(client.history(limit=100))
               if commit["tid"] is not None]
    print(f"\nregistry history: {len(history)} commits, one per calibration task\n" +
          table(history, [("tid", "TID"), ("commit", "COMMIT"), ("user", "USER"), ("experiment", "EXPERIMENT"),
                          ("updates", "UPDATES")]))

    first, last = outcomes[CALIBRATION[0]].tid, outcomes[CALIBRATION[-1]].tid
    changed = [{"path": path, "a": a, "b": b} for path, (a, b) in client.diff(first, last).items()]
    print(f"\nregistry diff Task[{first}] -> Task[{last}]\n" +
          table(changed, [("path", "PATH"), ("a", f"Task[{first}]"), ("b", f"Task[{last}]")]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ZENTO_HOME", "home")))
