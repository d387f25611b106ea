"""A system's registry as a client sees it: read and written through paths,

    client.registry["Q0.setting.frequency"]          # query
    client.registry["Q0.setting.pi_amp"] = 0.46      # update: a number stays a number
    client.registry.set("Q0.setting.note", "x", create=True)   # a new key; force: another kind
    del client.registry["Q0.setting.note"]           # delete

and compared between the versions that two tasks committed. Each change is committed at once on
the server, credited to the user; one the server could not save raises RegistryNotSaved."""
from zento.client.errors import RegistryNotSaved, checked, failed

NOT_SAVED = "; registry not saved: "


class RemoteRegistry:
    def __init__(self, client):
        self._client = client

    def __getitem__(self, path):
        return checked(self._client.query(path))

    def __setitem__(self, path, value):
        self.set(path, value)

    def set(self, path, value, force=False, create=False):
        """Writes the value at the path: it keeps the kind of the value there unless force, and a
        path that does not exist yet is made only with create. Answers the server's reply."""
        return saved(self._client.update(path, value, force=force, create=create))

    def __delitem__(self, path):
        saved(self._client.delete(path))

    def __contains__(self, path):
        return not failed(self._client.query(path))

    def get(self, path, default=None):
        reply = self._client.query(path)
        return default if failed(reply) else reply

    def snapshot(self, tid=0):
        """The whole registry as nested dicts: now, or as task `tid` committed it."""
        return checked(self._client.snapshot(tid=tid), tid=tid)

    def __repr__(self):
        return f"<registry of {self._client.address}: {sorted(self.snapshot())}>"


def saved(reply):
    """The reply of a change by hand; RegistryNotSaved when the server could not store it."""
    checked(reply)
    if isinstance(reply, str) and NOT_SAVED in reply:
        raise RegistryNotSaved(reply.split(NOT_SAVED, 1)[1])
    return reply


def flatten(tree, prefix=""):
    """path -> value of the leaves of nested dicts (an empty dict is a leaf)."""
    if not isinstance(tree, dict) or not tree:
        return {prefix: tree} if prefix else {}
    leaves = {}
    for key, value in tree.items():
        leaves.update(flatten(value, f"{prefix}.{key}" if prefix else str(key)))
    return leaves


def changes(before, after):
    """path -> (value before, value after) of the leaves that differ; None for a missing one."""
    old, new = flatten(before), flatten(after)
    return {path: (old.get(path), new.get(path)) for path in sorted(old.keys() | new.keys())
            if path not in old or path not in new or not same(old[path], new[path])}


def same(a, b):
    try:
        return bool(a == b)
    except ValueError:  # arrays
        return repr(a) == repr(b)
