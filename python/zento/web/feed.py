"""The server's events fanned out to the browser tabs: one subscription per scope (a system, or
every system for administrators) polls the server's `events` command in a thread of its own, on a
connection of its own logged in as one of the scope's users, and hands each event to every open tab
of that scope. It keeps the newest events, so that a tab that reconnects gets what it missed; a tab
that missed more than that, or that saw another server run, reloads instead."""
import asyncio
import json
import logging
import threading
from collections import deque

from zento.client.errors import LoginRefused

WAIT = 2.0          # s the server holds a poll while there are no events
KEPT = 2000         # events kept for tabs that reconnect
TAB_QUEUE = 1000    # messages waiting for one tab; a tab that falls further behind reconnects
BACKOFF = (0.2, 5.0)  # s between tries to reach the server: first, most
NOWHERE = 2**63 - 1

log = logging.getLogger("zento.web")
CLOSE = object()    # put on a tab's queue: the tab's socket closes


class Tab:
    def __init__(self, session):
        self.session = session
        self.queue = asyncio.Queue(TAB_QUEUE)

    def send(self, message):
        """Queues a message for the tab: a dict, or the JSON text of one."""
        try:
            self.queue.put_nowait(message if isinstance(message, str) else json.dumps(message))
        except asyncio.QueueFull:  # too slow: it reconnects and resumes or reloads
            self.close()

    def close(self):
        while True:
            try:
                self.queue.put_nowait(CLOSE)
                return
            except asyncio.QueueFull:
                self.queue.get_nowait()


class Subscription:
    def __init__(self, settings, loop, session, refused):
        """refused(session): told in the event loop that the server refuses the session's token."""
        self.settings, self.loop, self.refused = settings, loop, refused
        self.tabs = set()
        self.epoch, self.last, self.up, self.pipeline = "", 0, False, ""
        self.kept = deque(maxlen=KEPT)
        self._session = session               # whose session token the polling logs in with
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, name=f"events of {session.scope or 'all'}", daemon=True)
        self._thread.start()

    # -- in the event loop -----------------------------------------------------------------------

    def hello(self, tab, since, epoch):
        """Greets a tab that (re)connects, resuming it from `since` of `epoch` if the events after
        it are all kept; otherwise it reloads."""
        first = self.kept[0]["seq"] if self.kept else self.last + 1
        resumed = bool(epoch) and epoch == self.epoch and first - 1 <= since <= self.last
        tab.send({"type": "hello", "epoch": self.epoch, "last": self.last, "resumed": resumed, "up": self.up,
                  "pipeline": self.pipeline})
        missed = [event for event in self.kept if event["seq"] > since] if resumed else []
        if missed:
            tab.send({"type": "events", "events": missed})
        self.tabs.add(tab)

    def position(self):
        """(epoch, last): where a tab that loads what is shown now goes on from."""
        return self.epoch, self.last

    def _deliver(self, reply):
        if reply is None:
            if self.up:
                self.up = False
                self._broadcast({"type": "server", "up": False, "pipeline": self.pipeline})
            return
        reloaded = reply["gap"] or reply["epoch"] != self.epoch
        changed = not self.up or reply["pipeline"] != self.pipeline
        self.up, self.pipeline = True, reply["pipeline"]
        if changed:
            self._broadcast({"type": "server", "up": True, "pipeline": self.pipeline})
        if reloaded:
            self.kept.clear()
            self.epoch = reply["epoch"]
            self._broadcast({"type": "reload", "epoch": self.epoch, "last": reply["last"]})
        if reply["events"]:   # one message for the events of one answer: fewer wake-ups in the tabs
            self.kept.extend(reply["events"])
            self._broadcast({"type": "events", "events": reply["events"]})
        self.last = reply["last"]

    def _broadcast(self, message):
        text = json.dumps(message)   # once for every tab
        for tab in self.tabs:
            tab.send(text)

    def stop(self):
        self._stop.set()
        for tab in self.tabs:
            tab.close()

    def adopt(self, session):
        """Polls as this session's user from the next connection on (the one it polled as left)."""
        self._session = session

    # -- in the polling thread -------------------------------------------------------------------

    def _poll(self):
        # the first ask names a number no run gives: the answer is where the feed stands now
        client, since, epoch, pause = None, NOWHERE, "", BACKOFF[0]
        while not self._stop.is_set():
            try:
                if client is None:
                    session = self._session
                    client = self.settings.connect(session.user, session.server_token)
                reply = client.call("events", since, epoch, WAIT)
            except Exception as error:  # the server is gone, restarting, or refuses the login
                log.warning("events: %s: %s", type(error).__name__, error)
                if client is not None:
                    client.close()
                client = None
                if isinstance(error, LoginRefused):   # its session ends; another of the scope goes on
                    self._call(self.refused, session)
                self._hand(None)
                self._stop.wait(pause)
                pause = min(pause * 2, BACKOFF[1])
                continue
            pause = BACKOFF[0]
            since, epoch = reply["last"], reply["epoch"]
            self._hand(reply)
        if client is not None:
            client.close()

    def _hand(self, reply):
        self._call(self._deliver, reply)

    def _call(self, function, *args):
        """function(*args) in the event loop."""
        try:
            self.loop.call_soon_threadsafe(function, *args)
        except RuntimeError:  # the event loop has closed: the app stops
            self._stop.set()


class Feed:
    """The subscriptions by scope, made when a scope's first session opens a tab and stopped when
    the scope's last session ends."""

    def __init__(self, settings):
        self.settings = settings
        self.refused = lambda session: None   # told of a session whose token the server refuses
        self._by_scope = {}

    def subscription(self, session):
        found = self._by_scope.get(session.scope)
        if found is None:
            found = self._by_scope[session.scope] = Subscription(self.settings, asyncio.get_running_loop(), session,
                                                                 lambda refused: self.refused(refused))
        return found

    def leave(self, tab):
        found = self._by_scope.get(tab.session.scope)
        if found is not None:
            found.tabs.discard(tab)

    def session_ended(self, session, remaining):
        """Closes the ended session's tabs; the scope's subscription polls on as another of the
        scope's sessions (`remaining`), or stops when there is none."""
        for tab in list(session.tabs):
            tab.close()
        found = self._by_scope.get(session.scope)
        if found is None:
            return
        if remaining:
            found.adopt(remaining[0])
        else:
            found.stop()
            del self._by_scope[session.scope]

    def stop(self):
        for found in self._by_scope.values():
            found.stop()
        self._by_scope.clear()
