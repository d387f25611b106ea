"""The lab's web dashboard: an ASGI app (Starlette, served by uvicorn) that is a client of the
experiment server. Each browser user logs in with a server account and acts through a connection
of their own; one subscription to the server's events per system feeds every open tab of it over
WebSockets. The page (HTML, CSS, ES modules) ships in static/."""
