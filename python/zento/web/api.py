"""The JSON API the page's modules call: every answer comes from the server through the session's
own connection, so the server's gate decides what a user may see and do."""
import json
import tempfile
from pathlib import Path

from orvane.factory import STATUS
from starlette.responses import Response

from zento.client import datasets
from zento.client.errors import checked
from zento.client.datasets import contents
from zento.client.export import write
from zento.web.guard import api, body_of
from zento.web.points import points_of
from zento.web.replies import Json

FORMATS = {"h5": "application/x-hdf5", "nc": "application/x-netcdf", "npz": "application/octet-stream"}
MAX_LIMIT = 1000


def number(request, key, default, low, high):
    """An integer query parameter in [low, high]."""
    text = request.query_params.get(key)
    try:
        value = default if text is None else int(text)
    except ValueError:
        raise ValueError(f"{key} must be a whole number, got {text!r}") from None
    if not low <= value <= high:
        raise ValueError(f"{key} must be from {low} to {high}, got {value}")
    return value


def tid_of(request):
    tid = request.path_params["tid"]
    if not 0 < tid < 2**63:
        raise ValueError(f"no task {tid}")
    return tid


async def json_of(request):
    try:
        value = json.loads(await body_of(request))
    except ValueError as error:
        raise ValueError(f"the request body must be JSON: {error}") from None
    if not isinstance(value, dict):
        raise ValueError("the request body must be a JSON object")
    return value


def position(request, session):
    """Where the tab goes on in the event feed after loading this answer."""
    epoch, last = request.app.state.feed.subscription(session).position()
    return {"epoch": epoch, "seq": last}


@api
async def whoami(request, session):
    return Json({"user": session.user, "system": session.system, "role": session.role, "rights": session.rights})


@api
async def tasks(request, session):
    limit = number(request, "limit", 50, 1, MAX_LIMIT)
    spot = position(request, session)
    return Json({**spot, "tasks": await session.call("tasks", limit=limit)})


@api
async def task(request, session):
    tid = tid_of(request)
    spot = position(request, session)

    def read(client):
        row, journal = client.task(tid), client.journal(tid)
        return {"task": row, "journal": journal, "params": parameters(journal["body"])}
    return Json({**spot, **await session.run(read)})


def parameters(body):
    """The task's parameters as it ran with them: those given and the defaults; as given for a body
    its experiment refuses."""
    try:
        return {"experiment": body.get("experiment"), **datasets.experiment_of(body).params,
                **({"wait": body["wait"]} if "wait" in body else {})}
    except ValueError:
        return body


@api
async def points(request, session):
    """The task's points along its swept axis so far (sorted once it ended), with the fitted curve
    (zento.web.points)."""
    tid = tid_of(request)
    spot = position(request, session)
    return Json({**spot, **await session.run(points_of, tid)})


@api
async def download(request, session):
    tid, suffix = tid_of(request), request.path_params["suffix"]
    if suffix not in FORMATS:
        raise LookupError(f"no download .{suffix}: .h5, .nc or .npz")

    def written(client):
        found = contents(client.loaded(tid), tid)
        with tempfile.TemporaryDirectory() as folder:
            return write(found, Path(folder) / f"task-{tid}.{suffix}").read_bytes()
    content = await session.run(written)
    return Response(content, media_type=FORMATS[suffix],
                    headers={"Content-Disposition": f'attachment; filename="task-{tid}.{suffix}"'})


@api
async def submit(request, session):
    given = await json_of(request)
    params = given.get("params", {})
    if not isinstance(params, dict):
        raise ValueError("params must be an object")
    body = {"experiment": given.get("experiment"), **params}
    if given.get("wait"):
        body["wait"] = given["wait"]
    tid = await session.call("submit", body, given.get("priority", 0), given.get("name", ""))
    return Json({"tid": tid})


@api
async def cancel(request, session):
    return Json({"reply": await session.call("cancel", tid_of(request))})


@api
async def experiments(request, session):
    return Json(await session.call("experiments"))


@api
async def registry(request, session):
    return Json({"tree": await session.run(lambda client: client.registry.snapshot())})


@api
async def query(request, session):
    path = request.query_params.get("path", "")
    if not path:
        raise ValueError("give a path, such as Q0.setting.pi_amp or *.setting.pi_amp")
    return Json({"path": path, "value": checked(await session.call("query", path))})


@api
async def history(request, session):
    path = request.query_params.get("path") or None
    limit = number(request, "limit", 50, 1, MAX_LIMIT)
    return Json({"path": path, "commits": await session.run(lambda client: client.history(path, limit))})


@api
async def diff(request, session):
    a, b = (number(request, key, 0, 1, 2**63 - 1) for key in ("a", "b"))
    changed = await session.run(lambda client: client.diff(a, b))
    return Json({"a": a, "b": b, "changes": [{"path": path, "a": old, "b": new} for path, (old, new) in changed.items()]})


@api
async def server(request, session):
    def read(client):
        return {"sysinfo": client.sysinfo(refresh=True)}
    return Json({**await session.run(read), "pipeline": request.app.state.feed.subscription(session).pipeline})


@api
async def suspend(request, session):
    await session.call("suspend")
    return Json({"pipeline": STATUS.PENDING})


@api
async def resume(request, session):
    await session.call("resume")
    return Json({"pipeline": STATUS.RUNNING})


@api
async def log_tail(request, session):
    return Json({"lines": await session.call("log_tail", number(request, "lines", 200, 1, 1000))})
