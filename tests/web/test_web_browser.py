"""The dashboard in headless Chromium against a real server and the real `zento web`: a user
submits a Rabi task from the form and follows it to its data, a guest is offered no submit, a
wrong password is refused, a tab that lost its connection catches up, and what users write is
shown as text."""
import xarray as xr

from serving import ended

HOSTILE = '<img src=x onerror="document.title=document.domain">'


def test_a_user_submits_a_rabi_task_watches_it_and_downloads_its_data(tab):
    page = tab("alice")
    page.wait_for_url("**/queue")
    page.click("#submit-link")
    page.wait_for_selector("#submit-form")
    page.fill("input[name='amplitudes.points']", "2")
    page.click("#submit")
    assert "must be from 5" in page.inner_text("[data-error='amplitudes.points']")   # refused before sending
    page.fill("input[name='amplitudes.points']", "15")
    page.fill("input[name='wait']", "0.2")
    page.click("#submit")
    page.wait_for_url("**/task/*")
    tid = int(page.url.rsplit("/", 1)[1])
    page.wait_for_selector("#task-status .bar:not([data-progress='0']):not([data-progress='100'])")
    page.wait_for_selector("#task-status .bar[data-progress='100']", timeout=60_000)
    page.wait_for_selector(".plot[data-fitted='true'][data-points='15']")
    assert page.locator(".plot circle.point").count() == 15
    assert "pi_amp" in page.inner_text("#fit")
    with page.expect_download() as download:
        page.click("a[data-format='nc']")
    dataset = xr.open_dataset(download.value.path())
    assert dataset.sizes["amplitude"] == 15 and dataset.attrs["tid"] == tid

    page.click("#nav-queue")
    row = page.wait_for_selector(f"tr[data-tid='{tid}'][data-status='Finished']")
    assert row.query_selector(".bar").get_attribute("data-progress") == "100"
    assert "pi_amp" in row.inner_text()


def test_a_guest_is_offered_no_submit(tab):
    page = tab("gus")
    page.wait_for_selector("#queue")
    assert page.locator("#submit-link").count() == 0 and page.locator("#nav-submit").count() == 0
    page.goto("/submit")
    page.wait_for_selector("text=may look but not submit")


def test_a_wrong_password_is_refused(tab):
    page = tab("alice", "not-her-password")
    assert page.url.endswith("/login")
    assert "wrong user name or password" in page.inner_text("#login-error")
    assert page.context.cookies() == [] or all(cookie["name"] != "zento_session" for cookie in page.context.cookies())


def test_a_live_tab_shows_new_tasks_and_one_that_lost_its_connection_catches_up(tab, accounts):
    page = tab("alice")
    page.wait_for_selector("#connection[data-state='live']")
    client = accounts.connect("alice", "pw-alice")
    first = client.submit({"experiment": "rabi", "amplitudes": {"points": 7}})
    page.wait_for_selector(f"#queue tbody tr:first-child[data-tid='{first}']")   # the newest on top
    page.context.set_offline(True)
    page.wait_for_selector("#connection[data-state='disconnected']")
    tid = client.submit({"experiment": "rabi", "amplitudes": {"points": 7}})
    ended(client, tid)
    page.context.set_offline(False)
    page.wait_for_selector(f"tr[data-tid='{tid}'][data-status='Finished'] .bar[data-progress='100']")
    page.wait_for_selector("#connection[data-state='live']")


def test_the_pages_show_what_users_write_as_text(tab, accounts):
    client = accounts.connect("alice", "pw-alice")
    client.update("Q0.setting.note", HOSTILE, create=True)
    # the task fails on a value written after it was accepted, and names it: it waits behind
    # another, which writes nothing (a suspended pipeline holds a task that has read its values)
    client.submit({"experiment": "rabi", "amplitudes": {"points": 5}, "wait": 0.4, "update": False})
    tid = client.submit({"experiment": "rabi", "shots": 10})
    pi_amp = client.query("Q0.setting.pi_amp")
    client.update("Q0.setting.pi_amp", HOSTILE, force=True)
    try:
        assert ended(client, tid)["state"] == "Failed"
    finally:
        client.update("Q0.setting.pi_amp", pi_amp, force=True)
    page = tab("alice")
    page.goto(f"/task/{tid}")
    page.wait_for_selector("#parameters td")
    assert HOSTILE in page.inner_text("#reason")
    page.goto("/registry")
    page.wait_for_selector("#tree details")
    page.fill("#search input[name=path]", "Q0.setting.note")
    page.click("#search button")
    page.wait_for_selector("#search-result td")
    assert HOSTILE in page.inner_text("#search-result")
    page.goto("/queue")
    page.wait_for_selector(f"tr[data-tid='{tid}']")
    assert page.title() == "zento lab" and page.locator("main img").count() == 0


def test_a_task_on_two_qubits_plots_a_series_of_each_with_a_legend(tab, accounts):
    client = accounts.connect("alice", "pw-alice")
    tid = client.submit({"experiment": "rabi", "qubit": ["Q0", "Q1"], "amplitudes": {"points": 7}, "wait": 0.4})
    page = tab("alice")
    page.goto(f"/task/{tid}")
    page.wait_for_selector(".plot[data-series='2'][data-fitted='false'] g.series.s1 circle.point")   # as they arrive
    page.wait_for_selector(".plot[data-series='2'][data-fitted='true'][data-points='7']", timeout=60_000)
    for qubit in ("Q0", "Q1"):
        series = page.locator(f".plot g.series[data-qubit='{qubit}']")
        assert series.locator("circle.point").count() == 7 and series.locator("path.curve").count() == 1
    assert page.locator(".plot .legend text").all_text_contents() == ["Q0", "Q1"]
