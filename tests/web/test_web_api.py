"""The web app's HTTP side against a real server: login and its throttle, the session cookie and
its ends, CSRF on every change, what each role is offered, submitting, downloads, and the live
feed's resume after a reconnect."""
import io
import time

import h5py
import numpy as np
import pytest
import xarray as xr
from starlette.websockets import WebSocketDisconnect

from dashboard import ACCOUNTS, csrf, login
from serving import wait_until
from zento.web.throttle import Throttle

RABI = {"experiment": "rabi", "params": {"amplitudes": {"points": 11}, "shots": 200}}


def submitted(client, token, **given):
    answer = client.post("/api/tasks", json={**RABI, **given}, headers={"X-CSRF-Token": token})
    assert answer.status_code == 200, answer.text
    return answer.json()["tid"]


def finished(client, tid):
    return wait_until(lambda: (task := client.get(f"/api/tasks/{tid}").json()["task"])["state"]
                      in ("Finished", "Failed", "Canceled") and task, 120, f"the end of task {tid}")


def test_login_form_refuses_wrong_passwords_and_throttles_the_address(web):
    client = web(login_failures=3, login_window=60)
    form = client.get("/login")
    assert 'name="user"' in form.text and 'name="password"' in form.text
    for user, password in [("alice", "wrong"), ("nobody", "pw"), ("<b>x</b>", "pw")]:
        refused = login(client, user, password)
        assert refused.status_code == 401 and "wrong user name or password" in refused.text
        assert "zento_session" not in refused.cookies
    assert "&lt;b&gt;x&lt;/b&gt;" in refused.text and "<b>x</b>" not in refused.text
    throttled = login(client, "alice")  # the right password, but the address is held back
    assert throttled.status_code == 429 and int(throttled.headers["Retry-After"]) > 0


def test_the_throttle_holds_back_one_address_for_its_window():
    throttle = Throttle(failures=2, window=0.5)
    for _ in range(2):
        assert throttle.wait("10.0.0.1") == 0
        throttle.failed("10.0.0.1")
    assert 0 < throttle.wait("10.0.0.1") <= 0.5 and throttle.wait("10.0.0.2") == 0
    time.sleep(0.6)
    assert throttle.wait("10.0.0.1") == 0


def test_the_login_form_needs_its_own_token(web):
    client = web()
    client.get("/login")
    refused = client.post("/login", data={"user": "alice", "password": ACCOUNTS["alice"][1], "csrf": "forged"})
    assert refused.status_code == 403 and "zento_session" not in refused.cookies


@pytest.mark.parametrize("secure", [False, True])
def test_the_session_cookie_is_http_only_strict_and_secure_under_tls(web, secure):
    client = web(secure=secure)
    answer = login(client, "alice")
    assert answer.status_code == 303 and answer.headers["location"] == "/queue"
    cookie = next(value for value in answer.headers.get_list("set-cookie") if value.startswith("zento_session="))
    flags = {part.strip().lower() for part in cookie.split(";")[1:]}
    assert "httponly" in flags and "samesite=strict" in flags and ("secure" in flags) == secure


def test_every_change_needs_the_sessions_csrf_token_and_the_same_origin(logged):
    client, token = logged("alice")
    before = len(client.get("/api/tasks").json()["tasks"])
    for headers in [{}, {"X-CSRF-Token": "forged"}, {"X-CSRF-Token": token, "Origin": "http://elsewhere.example"}]:
        refused = client.post("/api/tasks", json=RABI, headers=headers)
        assert refused.status_code == 403 and "CSRF" in refused.json()["error"]
    for path in ["/api/tasks/1/cancel", "/api/server/suspend", "/api/server/resume"]:
        assert client.post(path).status_code == 403
    assert client.post("/logout").status_code == 403     # logging out is a change too
    assert len(client.get("/api/tasks").json()["tasks"]) == before
    assert submitted(client, token, wait=0.0) > 0


def test_a_logged_out_or_expired_session_is_refused(logged):
    client, token = logged("alice")
    stolen = dict(client.cookies)
    answer = client.post("/logout", headers={"X-CSRF-Token": token})
    assert answer.status_code == 303 and answer.headers["location"] == "/login"
    client.cookies.update(stolen)   # the old cookie, kept by someone
    assert client.get("/api/tasks").status_code == 401
    assert client.get("/queue").headers["location"] == "/login"
    assert client.post("/api/tasks", json=RABI, headers={"X-CSRF-Token": token}).status_code == 401

    idle, _ = logged("alice", idle=0.5)
    assert idle.get("/api/whoami").status_code == 200
    time.sleep(0.7)
    assert idle.get("/api/whoami").status_code == 401
    old, _ = logged("alice", max_age=0.8)
    for _ in range(3):   # busy, but past its maximum age all the same
        time.sleep(0.3)
        old.get("/api/whoami")
    assert old.get("/api/whoami").status_code == 401


def test_the_role_decides_what_is_offered_and_the_server_decides_what_is_done(logged):
    guest, token = logged("gus")
    assert guest.get("/api/whoami").json() == {"user": "gus", "system": "lab", "role": "guest", "rights": "r"}
    assert 'data-role="guest"' in guest.get("/queue").text
    refused = guest.post("/api/tasks", json=RABI, headers={"X-CSRF-Token": token})
    assert refused.status_code == 403 and "refused for role 'guest'" in refused.json()["error"]
    user, token = logged("alice")
    assert user.post("/api/server/suspend", headers={"X-CSRF-Token": token}).status_code == 403
    assert user.get("/api/server/log").status_code == 403
    admin, token = logged("admin")
    assert admin.get("/api/server/log?lines=5").json()["lines"]
    assert admin.post("/api/server/suspend", headers={"X-CSRF-Token": token}).json() == {"pipeline": "PENDING"}
    assert admin.post("/api/server/resume", headers={"X-CSRF-Token": token}).json() == {"pipeline": "RUNNING"}
    assert set(admin.get("/api/server").json()["sysinfo"]) >= {"cpu", "mem"}


@pytest.mark.parametrize("given, refusal", [
    ({"params": {"amplitudes": {"points": 2}}}, "amplitudes.points' must be between 5 and 10000"),
    ({"params": {"voltage": 3}}, "unknown parameter"),
    ({"experiment": "nothing"}, "nothing"),
    ({"priority": 5000}, "priority must be between -1000 and 1000"),
    ({"name": "../etc"}, "task name must be 1 to 64 letters"),
])
def test_the_servers_refusal_of_a_task_comes_back_with_its_text(logged, given, refusal):
    client, token = logged("alice")
    answer = client.post("/api/tasks", json={**RABI, **given}, headers={"X-CSRF-Token": token})
    if answer.status_code == 200:   # refused when it runs: its reason says why
        task = finished(client, answer.json()["tid"])
        assert task["state"] == "Failed" and refusal in task["reason"]
    else:
        assert answer.status_code == 400 and refusal in answer.json()["error"]


def test_a_finished_tasks_page_data_and_downloads(logged):
    client, token = logged("alice")
    tid = submitted(client, token)
    task = finished(client, tid)
    assert task["state"] == "Finished" and task["commit"] and "Q0.setting.pi_amp" in task["updates"]
    detail = client.get(f"/api/tasks/{tid}").json()
    assert detail["journal"]["body"]["amplitudes"] == {"points": 11}
    assert set(detail["journal"]["result"]["fit"]["stderr"]) >= {"pi_amp"}
    shown = client.get(f"/api/tasks/{tid}/points").json()
    assert shown["axis"] == "amplitude" and len(shown["x"]) == len(shown["y"]) == len(shown["curve"]) == 11
    assert "series" not in shown   # a task on one qubit: its one series as it was
    assert shown["x"] == sorted(shown["x"])
    nc = client.get(f"/api/tasks/{tid}/data.nc")
    assert f'filename="task-{tid}.nc"' in nc.headers["content-disposition"]
    dataset = xr.open_dataset(io.BytesIO(nc.content))
    assert dataset.sizes["amplitude"] == 11 and dataset.attrs["tid"] == tid
    with h5py.File(io.BytesIO(client.get(f"/api/tasks/{tid}/data.h5").content)) as file:
        assert file["population"].shape == (11,)
    assert np.load(io.BytesIO(client.get(f"/api/tasks/{tid}/data.npz").content))["amplitude"].shape == (11,)
    assert client.get(f"/api/tasks/{tid}/data.exe").status_code == 404
    other, _ = logged("vera")   # of another system
    assert other.get(f"/api/tasks/{tid}").status_code in (403, 404)
    assert other.get(f"/api/tasks/{tid}/data.nc").status_code == 403


def test_the_registry_tree_search_history_and_diff(logged):
    client, token = logged("alice")
    first, second = (finished(client, submitted(client, token))["tid"] for _ in range(2))
    assert "Q0" in client.get("/api/registry").json()["tree"]
    assert isinstance(client.get("/api/registry/query?path=Q0.setting.pi_amp").json()["value"], float)
    assert "Q0" in client.get("/api/registry/query?path=*.setting.pi_amp").json()["value"]
    assert client.get("/api/registry/query?path=Q0.nothing.here").status_code == 400
    commits = client.get("/api/registry/history?path=Q0.setting.pi_amp").json()["commits"]
    assert {first, second} <= {commit["tid"] for commit in commits}
    changes = client.get(f"/api/registry/diff?a={first}&b={second}").json()["changes"]
    assert [change["path"] for change in changes] == ["Q0.setting.pi_amp"]
    assert client.get("/api/registry/diff?a=x&b=1").status_code == 400


def messages(socket, until, most=500):
    """The messages of a live socket, each event as one {"type": "event", ...}, up to and with the
    first for which until(message) holds."""
    seen = []
    while len(seen) < most:
        message = socket.receive_json()
        for one in [{"type": "event", **event} for event in message["events"]] if message["type"] == "events" else [message]:
            seen.append(one)
            if until(one):
                return seen
    raise AssertionError(f"not seen in {most} messages: {seen[-5:]}")


def joined(socket):
    """The greeting of a new socket, or where a new subscription found the feed (the web app's
    first answer from the server): the tab's position."""
    hello = socket.receive_json()
    assert hello["type"] == "hello"
    if hello["epoch"]:
        return hello
    return {**hello, **messages(socket, lambda message: message["type"] == "reload")[-1]}


def ended_event(tid):
    return lambda message: (message.get("kind") == "task" and message["task"]["tid"] == tid
                            and message["task"]["state"] == "Finished")


def test_the_live_feed_resumes_a_tab_that_reconnects_and_reloads_one_it_cannot(logged):
    client, token = logged("alice")
    with client.websocket_connect("/live") as socket:
        hello = joined(socket)
        assert not hello["resumed"]   # a new tab loads what it shows
        tid = submitted(client, token)
        seen = messages(socket, ended_event(tid))
    events = [message for message in seen if message["type"] == "event"]
    steps = [event for event in events if event["kind"] == "step" and event["tid"] == tid]
    assert [event["step"] for event in steps] == list(range(1, 12)) and all(event["size"] == 11 for event in steps)
    assert all(event["axis"] == "amplitude" and isinstance(event["y"], float) for event in steps)
    assert [event["seq"] for event in events] == sorted({event["seq"] for event in events})
    assert events[0]["seq"] == hello["last"] + 1
    epoch, last = hello["epoch"], events[-1]["seq"]

    missed = submitted(client, token)   # while the tab is away
    finished(client, missed)
    with client.websocket_connect(f"/live?since={last}&epoch={epoch}") as socket:
        hello = socket.receive_json()
        assert hello["resumed"] and hello["epoch"] == epoch
        caught = messages(socket, ended_event(missed))
        assert caught[0]["seq"] == last + 1   # nothing lost, nothing repeated
    with client.websocket_connect(f"/live?since={last}&epoch=another-run") as socket:
        assert socket.receive_json()["resumed"] is False


def test_the_live_feed_keeps_to_the_users_system_and_to_logged_in_pages(logged, web):
    lab_user, token = logged("alice")
    other, _ = logged("vera")
    with other.websocket_connect("/live") as socket:
        joined(socket)
        tid = submitted(lab_user, token)
        finished(lab_user, tid)
        mine = submitted(other, csrf(other))
        seen = messages(socket, ended_event(mine))
    assert not [message for message in seen if message.get("system") == "lab"]
    stranger = web()
    with pytest.raises(WebSocketDisconnect) as closed, stranger.websocket_connect("/live") as socket:
        socket.receive_json()
    assert closed.value.code == 4401
    with pytest.raises(WebSocketDisconnect) as closed, \
            lab_user.websocket_connect("/live", headers={"Origin": "http://elsewhere.example"}) as socket:
        socket.receive_json()
    assert closed.value.code == 4403


def test_a_task_on_two_qubits_is_plotted_for_each_qubit_live_and_once_it_ended(logged):
    client, token = logged("alice")
    with client.websocket_connect("/live") as socket:
        joined(socket)
        tid = submitted(client, token, wait=0.3, params={"qubit": ["Q0", "Q1"], "amplitudes": {"points": 7}, "shots": 200})
        seen = messages(socket, lambda message: message.get("kind") == "step" and message["tid"] == tid
                        and message["step"] == 2)
        running = client.get(f"/api/tasks/{tid}/points").json()
        seen += messages(socket, ended_event(tid))
    assert [one["qubit"] for one in running["series"]] == ["Q0", "Q1"] and "y" not in running
    assert all(len(one["y"]) == len(running["x"]) >= 2 and one["curve"] is None for one in running["series"])
    steps = [message for message in seen if message.get("kind") == "step" and message["tid"] == tid]
    assert len(steps) == 7 and all(len(step["ys"]) == 2 and step["ys"][0] == step["y"] for step in steps)

    task = finished(client, tid)
    assert task["state"] == "Finished" and task["qubit"] == "Q0, Q1"
    shown = client.get(f"/api/tasks/{tid}/points").json()
    assert [one["qubit"] for one in shown["series"]] == ["Q0", "Q1"] and shown["x"] == sorted(shown["x"])
    for index, one in enumerate(shown["series"]):   # each qubit's points are the ones the tab saw arrive
        assert len(one["y"]) == len(one["curve"]) == 7
        assert sorted(zip(shown["x"], one["y"])) == sorted((step["x"], step["ys"][index]) for step in steps)
    assert shown["series"][0]["y"] != shown["series"][1]["y"]
