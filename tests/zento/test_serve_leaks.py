"""What a user learns of what is not theirs on the real `zento serve`: nothing of another system's
tasks (the current one, whether one exists, how its steps went), nothing of where the home lies
on the server, and a declared variable cannot stall anyone."""
import threading

import pytest

from serving import ended, wait_until


@pytest.fixture(scope="module")
def users(lab):
    admin = lab.connect()
    admin.adduser("gustav", "lab", "pw-g", role="guest")
    admin.adduser("vera", "lab2", "pw-v")
    return {"admin": admin, "gustav": lab.connect("gustav", "pw-g"), "vera": lab.connect("vera", "pw-v")}


def test_another_systems_tasks_are_not_seen_at_all(users):
    admin, vera = users["admin"], users["vera"]
    tid = admin.submit({"experiment": "rabi", "amplitudes": {"points": 200}, "wait": 0.01})
    wait_until(lambda: admin.getid() == tid, what="the task's first step")
    assert users["gustav"].getid() == tid                        # the same system sees it
    assert vera.getid() is None and vera.getid(tid=tid) is False
    assert admin.getid(tid=tid) is True
    assert vera.progress(profile=True) == {} and admin.progress(profile=True) != {}
    refusals = []
    for unknown in (tid, 987654):                                # one of lab, one of no one
        with pytest.raises(PermissionError) as refused:
            vera.track(unknown)
        refusals.append(str(refused.value).replace(str(unknown), "N"))
    assert refusals[0] == refusals[1]                            # the two look alike
    ended(admin, tid)
    assert vera.getid(idx=1) is None and admin.getid(idx=1)[1] == tid


def test_paths_under_the_home_are_shown_relative_to_it_to_all_but_administrators(lab, users):
    home = str(lab.home.resolve())
    tid = users["admin"].submit({"experiment": "rabi", "amplitudes": {"points": 5}})
    ended(users["admin"], tid)
    reply = users["gustav"].login("gustav", "pw-g")
    assert "loaded from: cfg/lab" in reply and home not in reply
    assert users["gustav"].track(tid)["file"].startswith("dat/")
    assert users["admin"].track(tid)["file"].startswith(home)


def test_no_declared_variable_stalls_a_guests_query_or_anyone_else(users):
    admin, gustav, vera = users["admin"], users["gustav"], users["vera"]
    admin.declare(["(a?){30}a{30}"])   # a backtracking matcher takes minutes on 30 letters
    answered, canary = [], []
    query = threading.Thread(target=lambda: answered.append(gustav.query("a" * 30)))
    query.start()
    while query.is_alive() and len(canary) < 3:
        canary.append(vera.system("self"))
    query.join(20)
    assert answered and answered[0].startswith("Failed to query") and canary
    with pytest.raises(ValueError, match=r"is refused: a back-reference \(\\1\)"):
        admin.declare([r"(Q\d)\1"])
    admin.declare([])
