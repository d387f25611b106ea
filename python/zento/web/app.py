"""The web app: its routes, the headers every answer carries, and the sweep of ended sessions."""
import asyncio
import contextlib

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.middleware import Middleware
from starlette.routing import Mount, Route, WebSocketRoute
from starlette.staticfiles import StaticFiles

from zento.client.errors import LoginRefused
from zento.web import api, pages
from zento.web.feed import Feed
from zento.web.live import live
from zento.web.sessions import TOKEN_REFUSED, Sessions
from zento.web.throttle import Throttle

SWEEP = 10.0   # s between looks for sessions past their time
CLOSING = 10.0  # s the sessions' logouts may take when the app stops
HEADERS = {
    # the page's own files only: no inline script, nothing from elsewhere, no framing
    b"content-security-policy": b"default-src 'self'; img-src 'self' data:; object-src 'none'; "
                                b"base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
    b"x-content-type-options": b"nosniff",
    b"referrer-policy": b"same-origin",
    b"cache-control": b"no-store",
}


class SecurityHeaders:
    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def sending(message):
            if message["type"] == "http.response.start":
                message["headers"] = list(message.get("headers", [])) + list(HEADERS.items())
            await send(message)
        await self.app(scope, receive, sending)


ROUTES = [
    Route("/", pages.home),
    Route("/login", pages.login_page, methods=["GET"]),
    Route("/login", pages.login, methods=["POST"]),
    Route("/logout", pages.logout, methods=["POST"]),
    Route("/task/{tid:int}", pages.page, name="task"),
    Route("/{page:str}", pages.page),
    Route("/api/whoami", api.whoami),
    Route("/api/tasks", api.tasks, methods=["GET"]),
    Route("/api/tasks", api.submit, methods=["POST"]),
    Route("/api/tasks/{tid:int}", api.task),
    Route("/api/tasks/{tid:int}/points", api.points),
    Route("/api/tasks/{tid:int}/data.{suffix:str}", api.download),
    Route("/api/tasks/{tid:int}/cancel", api.cancel, methods=["POST"]),
    Route("/api/experiments", api.experiments),
    Route("/api/registry", api.registry),
    Route("/api/registry/query", api.query),
    Route("/api/registry/history", api.history),
    Route("/api/registry/diff", api.diff),
    Route("/api/server", api.server),
    Route("/api/server/suspend", api.suspend, methods=["POST"]),
    Route("/api/server/resume", api.resume, methods=["POST"]),
    Route("/api/server/log", api.log_tail),
    WebSocketRoute("/live", live),
    Mount("/static", StaticFiles(directory=str(pages.STATIC)), name="static"),
]


def create_app(settings):
    @contextlib.asynccontextmanager
    async def lifespan(app):
        sweeping = asyncio.create_task(sweep(app.state))
        yield
        sweeping.cancel()
        app.state.feed.stop()
        closing = [run_in_threadpool(session.close) for session in app.state.sessions.end_all()]
        with contextlib.suppress(asyncio.TimeoutError):   # the server is away: its tokens expire there
            await asyncio.wait_for(asyncio.gather(*closing), CLOSING)

    app = Starlette(routes=ROUTES, middleware=[Middleware(SecurityHeaders)], lifespan=lifespan)
    app.state.settings = settings
    feed = app.state.feed = Feed(settings)
    sessions = app.state.sessions = Sessions(settings, feed.session_ended)
    feed.refused = lambda session: sessions.finish(session, TOKEN_REFUSED)
    app.state.throttle = Throttle(settings.login_failures, settings.login_window)
    return app


async def sweep(state):
    """Ends the sessions past their time, and those of open tabs whose session token the server no
    longer takes (a tab keeps its session alive without asking the server anything)."""
    while True:
        await asyncio.sleep(SWEEP)
        state.sessions.expire()
        for session in state.sessions.with_tabs():
            try:
                await session.call("whoami")
            except LoginRefused:
                state.sessions.finish(session, TOKEN_REFUSED)
            except Exception:  # the server is away: the tabs say so, and the session waits for it
                pass
