"""The pages: the login form, the logout, and the one page shell the modules of static/js fill
(queue, task, registry, server, submit). Every text a page carries from outside is escaped."""
import html
import math
import secrets
from importlib import resources
from string import Template
from urllib.parse import parse_qs

from starlette.concurrency import run_in_threadpool
from starlette.responses import HTMLResponse, RedirectResponse

from zento.web.guard import CSRF_HEADER, body_of, same_origin, session_of
from zento.web.sessions import COOKIE

LOGIN_COOKIE = "zento_login"   # the login form's own CSRF token, before there is a session
PAGES = ("queue", "task", "registry", "server", "submit")
STATIC = resources.files("zento.web") / "static"
SHELL = Template((STATIC / "page.html").read_text())
LOGIN = Template((STATIC / "login.html").read_text())
REFUSED = "wrong user name or password"


def cookie(response, request, name, value, max_age=None):
    response.set_cookie(name, value, max_age=max_age, path="/", httponly=True, samesite="strict",
                        secure=request.app.state.settings.secure)


def login_form(request, error="", user="", status=200, headers=None):
    token = secrets.token_urlsafe(32)
    page = LOGIN.substitute(csrf=token, error=html.escape(error), user=html.escape(user),
                            hidden="" if error else "hidden")
    response = HTMLResponse(page, status, headers)
    cookie(response, request, LOGIN_COOKIE, token)
    return response


async def login_page(request):
    if session_of(request) is not None:
        return RedirectResponse("/queue", 303)
    ended = request.app.state.sessions.why_ended(request.cookies.get(COOKIE))
    response = login_form(request, ended)
    if ended:
        response.delete_cookie(COOKIE, path="/")
    return response


async def login(request):
    state = request.app.state
    address = request.client.host if request.client else ""
    wait = state.throttle.wait(address)
    if wait:
        seconds = math.ceil(wait)
        return login_form(request, f"too many failed logins from your address: try again in {seconds} s",
                          status=429, headers={"Retry-After": str(seconds)})
    try:
        form = {key: values[0] for key, values in parse_qs((await body_of(request)).decode()).items()}
    except (ValueError, UnicodeDecodeError) as error:
        return login_form(request, str(error), status=400)
    user, password = form.get("user", ""), form.get("password", "")
    token = request.cookies.get(LOGIN_COOKIE, "")
    if not (token and secrets.compare_digest(token, form.get("csrf", ""))) or not same_origin(request):
        return login_form(request, "the login form has expired: please log in again", user, 403)
    if len(state.sessions) >= state.settings.max_sessions:
        return login_form(request, "too many sessions are open: try again later", user, 503)
    try:
        client = await run_in_threadpool(state.settings.connect, user, password)
    except (ConnectionError, TimeoutError) as error:
        return login_form(request, f"the server cannot be reached: {error}", user, 503)
    except Exception:  # refused: the reason is not told, so that names cannot be probed
        state.throttle.failed(address)
        return login_form(request, REFUSED, user, 401)
    state.throttle.succeeded(address)
    try:
        client, token, who = await run_in_threadpool(session_login, state.settings, client)
    except Exception as error:
        return login_form(request, f"the server refused: {error}", user, 502)
    session = state.sessions.open(client, token, who)
    response = RedirectResponse("/queue", 303)
    cookie(response, request, COOKIE, session.token, max_age=math.ceil(state.settings.max_age))
    response.delete_cookie(LOGIN_COOKIE, path="/")
    return response


def session_login(settings, client):
    """(a connection logged in with a session token, the token, who it is) in place of the
    connection logged in with the password, which is closed: the web app keeps no password. The
    token outlives the browser session a little; the session's end revokes it."""
    try:
        issued = client.call("token", max(1, math.ceil(settings.max_age / 86400)))
    finally:
        client.close()
    renewed = settings.connect(issued["user"], issued["token"])
    try:
        return renewed, issued["token"], renewed.call("whoami")
    except BaseException:
        renewed.close()
        raise


async def logout(request):
    session = session_of(request)
    if session is not None:
        given = request.headers.get(CSRF_HEADER)
        if given is None:
            given = parse_qs((await body_of(request)).decode()).get("csrf", [""])[0]
        if not (same_origin(request) and session.csrf_matches(given)):
            return HTMLResponse("missing or wrong CSRF token", 403)
        if request.app.state.sessions.end(session):
            await run_in_threadpool(session.close)   # its token revoked before the answer
    response = RedirectResponse("/login", 303)
    response.delete_cookie(COOKIE, path="/")
    return response


async def page(request):
    name = request.path_params.get("page", "task")
    if name not in PAGES:
        return HTMLResponse("no such page", 404)
    session = session_of(request)
    if session is None:
        return RedirectResponse("/login", 303)
    values = {"page": name, "user": session.user, "system": session.system, "role": session.role,
              "csrf": session.csrf, "tid": request.path_params.get("tid", "")}
    return HTMLResponse(SHELL.substitute({key: html.escape(str(value)) for key, value in values.items()}))


async def home(request):
    return RedirectResponse("/queue", 303)
