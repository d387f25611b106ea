"""What every request passes: the session named by its cookie, and for a request that changes
anything the CSRF token of that session's pages and a same-origin Origin header."""
import functools
from urllib.parse import urlsplit

from zento.client.errors import LoginRefused
from zento.web.replies import Json, refusal
from zento.web.sessions import COOKIE, TOKEN_REFUSED

CSRF_HEADER = "x-csrf-token"
SAFE = ("GET", "HEAD")
MAX_BODY = 64 * 1024   # bytes of one request's body


def session_of(connection):
    """The live session of a request or WebSocket, or None."""
    return connection.app.state.sessions.find(connection.cookies.get(COOKIE))


def same_origin(connection):
    """Whether the request comes from a page of this app: its Origin header, where the browser sent
    one, names this host."""
    origin = connection.headers.get("origin")
    return origin is None or urlsplit(origin).netloc == connection.headers.get("host")


async def body_of(request):
    """The request's body, refused beyond MAX_BODY bytes."""
    if int(request.headers.get("content-length") or 0) > MAX_BODY:
        raise ValueError(f"a request body must be at most {MAX_BODY} bytes")
    body = b""
    async for chunk in request.stream():
        body += chunk
        if len(body) > MAX_BODY:
            raise ValueError(f"a request body must be at most {MAX_BODY} bytes")
    return body


def api(handler):
    """An endpoint of the JSON API: handler(request, session) with a live session, and for a
    request that changes anything its CSRF token; the server's refusals as JSON errors."""
    @functools.wraps(handler)
    async def guarded(request):
        session = session_of(request)
        if session is None:
            return Json({"error": "not logged in, or the session has ended"}, 401)
        if request.method not in SAFE and not (same_origin(request)
                                               and session.csrf_matches(request.headers.get(CSRF_HEADER))):
            return Json({"error": "missing or wrong CSRF token"}, 403)
        try:
            return await handler(request, session)
        except LoginRefused:  # its connection was renewed, and the server no longer takes its token
            request.app.state.sessions.finish(session, TOKEN_REFUSED)
            return Json({"error": TOKEN_REFUSED}, 401)
        except Exception as error:
            return refusal(error)
    return guarded
