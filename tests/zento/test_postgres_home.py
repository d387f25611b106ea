"""A home moved to PostgreSQL with `zento migrate`, and the server on it afterwards."""
import subprocess

from orvane.bases.ledger import DataBase

from serving import ended, environment
from zento.server.migrations import LATEST
from zento.server.transfer import TABLES

RABI = {"experiment": "rabi", "amplitudes": {"points": 5}}


def rows(db, table):
    """The rows as texts: rina.AID is a number in PostgreSQL, the text of one in SQLite."""
    return [tuple(map(str, row)) for row in db.execute(f"SELECT * FROM {table} ORDER BY 1", [])]


def migrate(program, home, url):
    return subprocess.run([str(program), "migrate", "--home", str(home), "--to", url], capture_output=True,
                          text=True, env=environment(program), timeout=120)


def test_migrated_home_serves_on_postgresql_with_everything_it_had(serve, zento_program, pg_url, tmp_path):
    lab = serve("lab")
    admin = lab.connect()
    admin.adduser("ursula", "lab", "pw-ursula")
    first = ended(admin, admin.submit(RABI))
    assert first["state"] == "Finished"
    assert lab.stop() == 0
    home = tmp_path / "lab"

    moved = migrate(zento_program, home, pg_url)
    assert moved.returncode == 0, moved.stderr
    source, target = DataBase(home), DataBase(tmp_path, pg_url)
    for table in TABLES:
        assert rows(target, table) == rows(source, table), table
    assert "task: 1 of 1 rows" in moved.stdout

    again = migrate(zento_program, home, pg_url)
    assert again.returncode == 2 and "already holds rows of" in again.stderr

    config = tmp_path / "pg.toml"
    config.write_text(f'[database]\nurl = "{pg_url}"\n')
    on_pg = serve("lab", "--config", str(config))
    admin = on_pg.connect()
    on_pg.connect("ursula", "pw-ursula")
    assert admin.journal(first["tid"])["state"] == "Finished"
    second = ended(admin, admin.submit(RABI))
    assert second["tid"] == first["tid"] + 1 and second["state"] == "Finished"
    assert target.execute("SELECT STATUS FROM task WHERE TID = ?", [second["tid"]]) == [("Finished",)]


def test_a_home_on_postgresql_indexes_its_runs_and_searches_them(serve, pg_url, tmp_path):
    config = tmp_path / "pg.toml"
    config.write_text(f'[database]\nurl = "{pg_url}"\n')
    admin = serve("lab", "--config", str(config)).connect()
    rabi, spectroscopy = (ended(admin, admin.submit(body))["tid"]
                          for body in ({**RABI, "amplitudes": {"points": 11}}, {"experiment": "spectroscopy"}))
    db = DataBase(tmp_path, pg_url)
    assert db.version == LATEST
    indexes = {name for name, in db.execute("SELECT indexname FROM pg_indexes WHERE tablename IN (?, ?)",
                                             ["run", "run_value"])}
    assert {"run_experiment_qubit_ended", "run_value_name_ended"} <= indexes

    assert [run["tid"] for run in admin.search()["runs"]] == [spectroscopy, rabi]
    found, = admin.search(experiment="rabi", qubit="Q0", since="2000-01-01")["runs"]
    pi_amp = found["fit"]["pi_amp"]["value"]
    assert found["updates"] == {"Q0.setting.pi_amp": pi_amp}
    assert [run["tid"] for run in admin.search(quantity="pi_amp", low=pi_amp, high=pi_amp)["runs"]] == [rabi]
    assert admin.search(quantity="pi_amp", low=pi_amp + 1e-9)["runs"] == []
    page = admin.search(limit=1)
    assert [run["tid"] for run in admin.search(limit=1, cursor=page["next"])["runs"]] == [rabi]
