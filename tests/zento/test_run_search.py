"""Searching the ended runs on the real `zento serve`: by what they were, when they ended and what
their fits found, page after page, each user kept to the runs of their own system."""
import json
import sqlite3

import pytest

import zento

from serving import ADMIN_PASSWORD, ended, wait_until
from zento.client.cli import main

RABI = {"experiment": "rabi", "amplitudes": {"points": 11}}


@pytest.fixture(scope="module")
def runs(lab):
    """Four ended tasks of the lab: Rabi on Q0, spectroscopy on Q0, Rabi on Q0 and Q1 together,
    and a Rabi of another system; the lab's administrator, a user of the other system."""
    admin = lab.connect()
    admin.adduser("olga", "other", "pw-olga")
    olga = lab.connect("olga", "pw-olga")
    tids = [admin.submit(body) for body in (RABI, {"experiment": "spectroscopy"}, {**RABI, "qubit": ["Q0", "Q1"]})]
    tids.append(olga.submit(RABI))
    for tid in tids:
        assert ended(admin, tid)["state"] == "Finished"
    return admin, olga, tids


def found(client, **filters):
    return [(run["tid"], run["qubit"]) for run in client.search(**filters)["runs"]]


def test_runs_are_found_by_experiment_qubit_time_and_fitted_value(runs):
    admin, _, (rabi, spectroscopy, pair, other) = runs
    assert found(admin, system="lab") == [(pair, "Q1"), (pair, "Q0"), (spectroscopy, "Q0"), (rabi, "Q0")]
    assert found(admin, experiment="rabi", qubit="Q0") == [(other, "Q0"), (pair, "Q0"), (rabi, "Q0")]
    assert found(admin, qubit="Q1") == [(pair, "Q1")]
    assert found(admin, status="Failed") == [] and found(admin, experiment="ramsey") == []

    every = admin.search()["runs"]
    first = next(run for run in every if run["tid"] == rabi)
    assert [first[key] for key in ("experiment", "user", "system", "status")] == ["rabi", "admin", "lab", "Finished"]
    assert first["submitted"] <= first["ended"]
    # since takes the run that ended then, until leaves it out
    assert found(admin, since=first["ended"])[-1] == (rabi, "Q0")
    assert found(admin, until=first["ended"]) == []
    ended_pair = next(run["ended"] for run in every if run["tid"] == pair)
    assert found(admin, experiment="rabi", since=first["ended"], until=ended_pair) == [(rabi, "Q0")]
    assert found(admin, until="2000-01-01") == [] and len(found(admin, since="2000-01-01")) == 5

    pi_amp = first["fit"]["pi_amp"]
    assert pi_amp["error"] > 0 and first["fit"]["points"] == {"value": 11.0, "error": None}
    assert first["updates"] == {"Q0.setting.pi_amp": pi_amp["value"]}
    value = pi_amp["value"]
    assert (rabi, "Q0") in found(admin, quantity="pi_amp", low=value, high=value)
    assert (rabi, "Q0") not in found(admin, quantity="pi_amp", low=value + 1e-9)
    assert (rabi, "Q0") not in found(admin, quantity="pi_amp", high=value - 1e-9)
    assert found(admin, quantity="Q1.setting.pi_amp") == [(pair, "Q1")]
    assert found(admin, quantity="linewidth", low=0) == [(spectroscopy, "Q0")]
    q1 = admin.search(qubit="Q1")["runs"][0]
    assert q1["fit"]["pi_amp"]["value"] == q1["updates"]["Q1.setting.pi_amp"]   # each qubit's own fit


def test_pages_follow_each_other_to_the_last(runs, lab):
    admin = zento.Client("127.0.0.1", lab.port, "admin", ADMIN_PASSWORD)
    whole = admin.search()
    assert whole["next"] == "" and len(whole["runs"]) == 5
    pages, cursor = [], ""
    while True:
        page = admin.search(limit=2, cursor=cursor)
        pages.append(page["runs"])
        cursor = page["next"]
        if not cursor:
            break
    assert [len(page) for page in pages] == [2, 2, 1] and sum(pages, []) == whole["runs"]
    assert list(admin.runs_found(experiment="rabi")) == admin.search(experiment="rabi")["runs"]


def test_a_user_sees_the_runs_of_their_own_system_only(runs, lab):
    admin, olga, tids = runs
    assert found(olga) == [(tids[-1], "Q0")]
    assert found(olga, experiment="spectroscopy") == []
    with pytest.raises(PermissionError):
        olga.search(system="lab")
    admin.adduser("ursula", "lab", "pw-ursula", role="guest")
    ursula = lab.connect("ursula", "pw-ursula")
    assert {tid for tid, _ in found(ursula)} == set(tids[:3])
    assert found(admin, system="other") == [(tids[-1], "Q0")]


@pytest.mark.parametrize("filters, message", [
    ({"limit": 0}, "limit must be between 1 and 500"),
    ({"limit": 501}, "limit must be between 1 and 500"),
    ({"experiment": "x" * 129}, "experiment must be at most 128 printable characters"),
    ({"user": "a\nb"}, "user must be at most 128 printable characters"),
    ({"qubit": "Q0' OR 1=1"}, "qubit must be a name such as 'Q0'"),
    ({"status": "Running"}, "status must be one of Finished, Failed, Canceled"),
    ({"since": "yesterday"}, "since must be a time stamp such as '2026-12-13'"),
    ({"until": "2026-13-01"}, "until must be a time stamp"),
    ({"quantity": "pi_amp", "low": "0.1"}, "low must be a finite number"),
    ({"quantity": "pi_amp", "high": float("inf")}, "high must be a finite number"),
    ({"low": 0.1}, "low and high bound the value of a quantity: name it"),
    ({"quantity": "pi_amp", "low": 2, "high": 1}, "low must not be above high"),
    ({"cursor": "2026-12-13 09:00:00.000/x"}, "cursor must be the 'next' of an earlier search's answer"),
    ({"experiment": 5}, "argument 'experiment' must be str"),
])
def test_bad_arguments_are_refused_naming_what_was_wrong(runs, filters, message):
    with pytest.raises((ValueError, TypeError), match=message.replace("(", r"\(")):
        runs[0].search(**filters)


def test_the_search_command_line_prints_a_table_or_json(runs, lab, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    for name, value in (("ZENTO_PORT", str(lab.port)), ("ZENTO_USER", "admin"), ("ZENTO_PASSWORD", ADMIN_PASSWORD)):
        monkeypatch.setenv(name, value)
    rabi = runs[2][0]
    assert main(["search", "--experiment", "rabi", "--quantity", "pi_amp", "--limit", "1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["TID", "ENDED", "EXPERIMENT", "QUBIT", "USER", "SYSTEM", "STATUS", "pi_amp"]
    assert "±" in lines[1] and lines[2].startswith("more: --cursor '")
    assert main(["search", "--qubit", "Q0", "--experiment", "rabi", "--system", "lab", "--json"]) == 0
    assert [run["tid"] for run in json.loads(capsys.readouterr().out)["runs"]][-1] == rabi
    assert main(["search", "--since", "soon"]) == 2
    assert "since must be a time stamp" in capsys.readouterr().err


def test_runs_canceled_waiting_cut_off_by_a_crash_or_never_indexed_are_found_as_they_ended(serve):
    crashed = serve("lab")
    admin = crashed.connect()
    slow = admin.submit({**RABI, "wait": 0.5})
    waiting = admin.submit(RABI)
    admin.cancel(waiting)
    wait_until(lambda: admin.journal(slow)["state"] == "Running", what="the slow task's start")
    crashed.kill()
    lab = serve("lab")
    admin = lab.connect()
    assert ended(admin, slow)["state"] == "Failed"
    assert found(admin, status="Failed") == [(slow, "Q0")]
    assert found(admin, status="Canceled") == [(waiting, "Q0")]
    failed, = admin.search(status="Failed")["runs"]
    assert failed["fit"] == {} and failed["updates"] == {}
    every = admin.search()

    # a home whose runs were not indexed (an older one) has them indexed at the next start
    assert lab.stop() == 0
    with sqlite3.connect(lab.home / "checkpoint.db") as db:
        db.execute("DELETE FROM run")
    assert serve("lab").connect().search() == every
