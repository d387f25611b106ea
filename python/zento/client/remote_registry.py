"""A system's registry as a client sees it: read and written through paths,

    client.registry["Q0.setting.frequency"]          # query
    client.registry["Q0.setting.pi_amp"] = 0.46      # update
    del client.registry["Q0.setting.note"]           # delete

and compared between the versions that two tasks committed."""
import dovra

from zento.client.errors import checked, failed


class RemoteRegistry:
    def __init__(self, client):
        self._client = client

    def __getitem__(self, path):
        return checked(self._client.query(path))

    def __setitem__(self, path, value):
        checked(self._client.update(path, value))

    def __delitem__(self, path):
        checked(self._client.delete(path))

    def __contains__(self, path):
        return not failed(self._client.query(path))

    def get(self, path, default=None):
        reply = self._client.query(path)
        return default if failed(reply) else reply

    def snapshot(self, tid=0):
        """The whole registry as nested dicts: now, or as task `tid` committed it."""
        return checked(self._client.snapshot(tid=tid))

    def __repr__(self):
        return f"<registry of {self._client.address}: {sorted(self.snapshot())}>"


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


def value_at(tree, path):
    """The value at a dotted path of nested dicts; None where there is none."""
    try:
        return dovra.query_dict_from_string(path, tree)
    except (KeyError, TypeError):
        return None


def same(a, b):
    try:
        return bool(a == b)
    except ValueError:  # arrays
        return repr(a) == repr(b)
