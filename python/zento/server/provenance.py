"""What a task's data file carries so that it can be understood and repeated without the server:
entries of the task's meta, which the recorder saves as the group's task information; the units
and long names of its "variables" also become attributes of the group's arrays.

    experiment, parameters     the experiment and its parameters as run: defaults filled in, the
                               noise seed used, the swept values
    registry                   registry path -> value of the settings the task read
    registry_commit_before     the registry's git commit when the task started ("committed" is
                               the one its end made)
    times                      submitted, started, finished: ISO 8601 with the local offset
    server_version             the version of the server that ran it
    dimension, coordinates, variables
                               the swept axis, the data keys that label the points, and each data
                               key's "units" and "long_name"."""
import datetime

from zento.version import VERSION

JOURNAL_TIME = "%Y-%m-%d %H:%M:%S.%f"   # the journal's local time stamps


def now():
    """The time now, ISO 8601 with the local offset, to the millisecond."""
    return datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")


def iso(stamp):
    """A local time stamp of the journal in ISO 8601 with the local offset."""
    return datetime.datetime.strptime(stamp, JOURNAL_TIME).astimezone().isoformat(timespec="milliseconds")


def of_run(experiment, steps, seed, registry, submitted):
    """The meta entries of a task whose steps are made (`submitted`: the journal's time stamp)."""
    repository = getattr(registry, "cpgit", None)
    return {"experiment": experiment.name, "parameters": experiment.resolved(seed),
            "registry": experiment.registry_values(steps),
            "registry_commit_before": repository.head() if repository is not None else "",
            "times": {"submitted": iso(submitted), "started": now()}, "server_version": VERSION,
            **experiment.description()}
