"""The WebSocket of a tab: the events of its scope as they come (a message {"type": "events"} for
the events of one answer of the server), after a greeting that says
whether the tab resumed from where it was (?since=N&epoch=E) or must reload what it shows. The tab
pings now and then; that keeps its session from idling out while it is open."""
import asyncio
import contextlib

from starlette.websockets import WebSocket, WebSocketDisconnect

from zento.web.feed import CLOSE, Tab
from zento.web.guard import same_origin, session_of

NOT_LOGGED_IN, CROSS_SITE, BEHIND = 4401, 4403, 4000   # close codes the page acts on


async def live(websocket: WebSocket):
    session = session_of(websocket)
    if not same_origin(websocket):
        return await websocket.close(CROSS_SITE)
    if session is None:
        return await websocket.close(NOT_LOGGED_IN)
    try:
        since = max(int(websocket.query_params.get("since", "0")), 0)
    except ValueError:
        since = 0
    await websocket.accept()
    feed = websocket.app.state.feed
    tab = Tab(session)
    session.tabs.add(tab)
    feed.subscription(session).hello(tab, since, websocket.query_params.get("epoch", ""))
    listening = asyncio.create_task(_listen(websocket, tab))
    try:
        while (message := await tab.queue.get()) is not CLOSE:
            await websocket.send_text(message)
        code = NOT_LOGGED_IN if session_of(websocket) is None else BEHIND
        await websocket.close(code)
    except (WebSocketDisconnect, RuntimeError):
        pass
    finally:
        listening.cancel()
        session.tabs.discard(tab)
        feed.leave(tab)


async def _listen(websocket, tab):
    """Reads the tab's pings until it goes; then ends the sending side too."""
    with contextlib.suppress(Exception):
        while True:
            await websocket.receive_text()
            session_of(websocket)  # renews the session's idle time
    tab.close()
