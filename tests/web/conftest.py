"""The web app against a real `zento serve`: in this process through Starlette's TestClient, or as
the real `zento web` program under uvicorn; accounts of each role on two systems."""
import os

import pytest
from starlette.testclient import TestClient

from dashboard import ACCOUNTS, CHROMIUM, Dashboard, csrf, login
from zento.web.app import create_app
from zento.web.settings import Settings


@pytest.fixture(scope="module")
def accounts(lab):
    admin = lab.connect()
    for user, (role, password, system) in ACCOUNTS.items():
        if user != "admin":
            admin.adduser(user, system, password, role=role)
    return lab


@pytest.fixture
def web(accounts):
    """web(**settings) -> a TestClient of a new web app on the module's server (closed at the end)."""
    opened = []

    def start(**settings):
        scheme = "https" if settings.get("secure") else "http"   # a Secure cookie goes back over https only
        client = TestClient(create_app(Settings(server_port=accounts.port, **settings)), f"{scheme}://testserver",
                            follow_redirects=False)
        client.__enter__()
        opened.append(client)
        return client
    yield start
    for client in opened:
        client.__exit__(None, None, None)


@pytest.fixture
def logged(web):
    """logged(user, **settings) -> (TestClient logged in as the user, its CSRF token)."""
    def start(user, **settings):
        client = web(**settings)
        assert login(client, user).status_code == 303
        return client, csrf(client)
    return start


@pytest.fixture(scope="module")
def dashboard(accounts, zento_program):
    started = Dashboard(zento_program, accounts.port)
    yield started
    started.close()


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium as Debian ships it, driven by Playwright."""
    playwright = pytest.importorskip("playwright.sync_api")
    if not os.path.exists(CHROMIUM):
        pytest.skip(f"no {CHROMIUM}: make test installs it")
    with playwright.sync_playwright() as driver:
        launched = driver.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield launched
        launched.close()


@pytest.fixture
def tab(browser, dashboard):
    """tab(user) -> a page of a new browser context, logged in through the form as the user."""
    contexts = []

    def open_as(user=None, password=None):
        context = browser.new_context(base_url=dashboard.url, accept_downloads=True, viewport={"width": 1280, "height": 860})
        contexts.append(context)
        page = context.new_page()
        page.goto("/login")
        if user:
            page.fill("input[name=user]", user)
            page.fill("input[name=password]", ACCOUNTS[user][1] if password is None else password)
            page.click("button[type=submit]")
        return page
    yield open_as
    for context in contexts:
        context.close()
