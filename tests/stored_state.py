"""What a server's home must hold whatever happened to the server, read as any user would read it:
every data file opens and reads whole (h5py, or zarr for Zarr stores), every saved task's group
holds all its steps in step order, the index has one row per ended task pointing to a group that
exists, the registry loads from its image and its JSON, its git repository is consistent, and the
database passes its integrity check.

    found = inspect(home, earlier.saved)   # the tasks saved as an earlier look found them
    found.unreadable, found.lost_steps, found.problems"""
import json
import sqlite3
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import h5py
import numpy as np
import zarr

import kybo
from orvane.bases.paramtree import ZentoRegistry, load_image
from zento.experiments import Catalog

ENDED = ("Finished", "Failed", "Canceled")


@dataclass
class Findings:
    unreadable: set = field(default_factory=set)   # data files that do not open or read whole
    lost_steps: int = 0                             # steps of saved tasks missing or out of order
    problems: list = field(default_factory=list)    # anything else wrong, one text each
    saved: dict = field(default_factory=dict)       # tid -> (body, file, group, commit) of saved tasks

    @property
    def sound(self):
        return not (self.unreadable or self.lost_steps or self.problems)

    def add(self, later):
        """Takes in the findings of a later look at the same home."""
        self.unreadable |= later.unreadable
        self.lost_steps = max(self.lost_steps, later.lost_steps)  # each look counts all saved tasks
        self.problems += later.problems
        self.saved = later.saved


def inspect(home, saved=None):
    """Looks at a home whose server is idle (no task waiting or running)."""
    home, found = Path(home), Findings(saved=dict(saved or {}))
    groups = {}
    for path in sorted((home / "dat").glob("*")):
        try:
            groups[str(path)] = read_store(path)
        except Exception as error:
            found.unreadable.add(path.name)
            found.problems.append(f"{path.name}: {type(error).__name__}: {error}")
    with sqlite3.connect(home / "checkpoint.db") as db:
        check_database(db, groups, found)
    check_saved_tasks(groups, found)
    check_registry(home / "cfg", found)
    return found


def read_store(path):
    """{group path: (arrays, snapshot text or None)} of every group holding arrays, read whole."""
    groups = {}
    if path.suffix == ".zarr":
        root = zarr.open_group(str(path), mode="r")
        for name, member in [("", root), *root.members(max_depth=None)]:
            if isinstance(member, zarr.Group):
                arrays = {key: value[...] for key, value in member.arrays()}
                groups["/" + name] = (arrays, member.attrs.get("snapshot"))
        return groups
    with h5py.File(path, "r") as root:
        def visit(name, member):
            if isinstance(member, h5py.Group):
                arrays = {key: value[()] for key, value in member.items() if isinstance(value, h5py.Dataset)}
                text = member.attrs.get("snapshot")
                groups["/" + name] = (arrays, text.decode() if isinstance(text, bytes) else text)
        root.visititems(visit)
    return groups


def check_database(db, groups, found):
    if (verdict := db.execute("PRAGMA integrity_check").fetchone()[0]) != "ok":
        found.problems.append(f"database: {verdict}")
    for tid, count in db.execute("SELECT TID, COUNT(*) FROM task GROUP BY TID HAVING COUNT(*) > 1"):
        found.problems.append(f"Task[{tid}]: {count} index rows")
    journal = {tid: (state, json.loads(body)) for tid, state, body in
               db.execute("SELECT TID, STATE, BODY FROM journal")}
    rows = {tid: rest for tid, *rest in db.execute("SELECT TID, STATUS, FILENAME, DATASET, COMMITTED FROM task")}
    for tid, (state, body) in journal.items():
        if state not in ENDED:
            found.problems.append(f"Task[{tid}] still {state}")
            continue
        if tid not in rows:
            found.problems.append(f"Task[{tid}] {state} has no index row")
            continue
        status, filename, dataset, committed = rows[tid]
        if status.replace("Archived", "Finished") != state:
            found.problems.append(f"Task[{tid}] is {state} in the journal, {status} in the index")
        if dataset not in groups.get(filename, {}):
            found.problems.append(f"Task[{tid}]: index row points to a missing group {filename}:{dataset}")
        elif groups[filename][dataset][1] is None:
            found.problems.append(f"Task[{tid}]: group {dataset} has no snapshot")
        if state == "Finished":
            found.saved[tid] = (body, filename, dataset, committed)


def check_saved_tasks(groups, found):
    """Every task ever seen saved keeps all its steps, in step order."""
    for tid, (body, filename, dataset, _) in found.saved.items():
        axes = Catalog.load().build(body).axes()
        expected = len(next(iter(axes.values())))
        arrays = groups.get(filename, {}).get(dataset, ({}, None))[0]
        kept = min((len(values) for values in arrays.values()), default=0)
        in_order = all(np.array_equal(arrays.get(axis, []), values) for axis, values in axes.items())
        if kept < expected or not in_order:
            found.lost_steps += expected if not in_order else expected - kept


def check_registry(cfg, found):
    for image in sorted(cfg.glob("*.ckpt")):
        try:
            load_image(image.read_bytes())
            kybo.loads(image.with_suffix(".json").read_text())
            ZentoRegistry(cpdir=str(image))
        except Exception as error:
            found.problems.append(f"registry {image.stem}: {type(error).__name__}: {error}")
    fsck = git(cfg, "fsck", "--full", "--no-dangling")
    if fsck.returncode or fsck.stdout.strip() or "error" in fsck.stderr:
        found.problems.append(f"git fsck: {fsck.stdout.strip()} {fsck.stderr.strip()}")
    if leftovers := sorted(path.name for path in [*(cfg / ".git").rglob("*.lock"), *cfg.glob("*.tmp-*")]):
        found.problems.append(f"registry: files a killed writer left {leftovers}")
    commits = {committed for _, _, _, committed in found.saved.values()}
    check = git(cfg, "cat-file", "--batch-check", stdin="".join(f"{sha}^{{commit}}\n" for sha in commits))
    for line in check.stdout.splitlines():
        if line.endswith("missing"):
            found.problems.append(f"git: a saved task's commit is missing: {line}")


def git(repository, *args, stdin=None):
    return subprocess.run(["git", "-C", str(repository), *args], input=stdin, capture_output=True, text=True)
