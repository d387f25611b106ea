"""The commands on routines and schedules, in the forms clients call them: on the caller's system,
as the caller (an administrator may read another system's). Their signatures and documentation
texts are the ones clients see."""
from __future__ import annotations

import time

from zento.checks import integer, priority as checked_priority
from zento.server import timing

SCHEDULED_PRIORITY = 10      # after users' own tasks, which come at 0 unless they say otherwise
MAX_RUNS = 1000              # runs one `runs` answer lists


class RoutineForms:
    # -- reading ----------------------------------------------------------------------------------

    def routine_list(self, system: str = "") -> list:
        """The routines of the caller's system: name, experiments of its steps, owner, when saved"""
        return [{"name": found["name"], "experiments": [step.get("experiment") for step in found["steps"]],
                 "owner": found["owner"], "created": found["created"]}
                for found in self.routines.list(system or self.system())]

    def routine_shown(self, name: str, system: str = "") -> dict:
        """A routine: its steps (task bodies, run in order), the schedules that run it and its
        newest runs"""
        system = system or self.system()
        found = self.routines.require(system, name)
        return {**found, "schedules": [schedule["name"] for schedule in self.schedules.of_routine(system, name)],
                "runs": self.runs.recent(system, 5, routine=name)}

    def routine_runs(self, limit: int = 20, routine: str = "", schedule: str = "", run: int = 0,
                     system: str = "") -> list:
        """The newest runs of routines on the caller's system (of a routine, of a schedule), oldest
        first: who ran it, state, the tasks of its steps so far and why it stopped; run: that one"""
        integer("limit", limit, 1, MAX_RUNS)
        system = system or self.system()
        if run:
            found = self.runs.get(run)
            return [found] if found is not None and found["system"] == system else []
        return self.runs.recent(system, limit, routine, schedule)

    def schedule_list(self, system: str = "") -> list:
        """The schedules of the caller's system: routine, timing, priority, owner, whether paused,
        the next run (server's local time) and the last run"""
        system, listed = system or self.system(), []
        for schedule in self.schedules.list(system):
            last = self.runs.recent(system, 1, schedule=schedule["name"])
            listed.append({**schedule, "when": timing.describe(schedule["every"], schedule["at"]),
                           "next": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(schedule["next"])),
                           "last": last[0] if last else None})
        return listed

    # -- writing ----------------------------------------------------------------------------------

    def routine_add(self, name: str, steps: list, replace: bool = False) -> str:
        """Save a routine on the caller's system: a list of task bodies ({"experiment": ...,
        **parameters}), run one after the other; replace: one of that name"""
        return self.routines.add(self.system(), name, steps, self.system("self"), replace)

    def routine_remove(self, name: str) -> str:
        """Remove a routine of the caller's system that no schedule runs"""
        system = self.system()
        using = [schedule["name"] for schedule in self.schedules.of_routine(system, name)]
        if using:
            raise ValueError(f"routine {name!r} is run by schedule(s) {using}; remove them first")
        return self.routines.remove(system, name)

    def routine_start(self, name: str, priority: int = 0) -> int:
        """Run a routine of the caller's system as the caller: each step is a task, queued when
        the one before has finished; a step that fails, or whose fit fails or is held back, stops
        it. Answers the run's id"""
        checked_priority(priority)
        return self.runner.run(self.system(), name, self.system("self"), priority)

    def schedule_add(self, routine: str, every: str = "", at: str = "", priority: int = SCHEDULED_PRIORITY,
                     name: str = "") -> str:
        """Run a routine of the caller's system every interval ("6h", "90m") or at times of day
        ("07:00", "07:00,19:30"; the server's time zone), as the caller, with the priority given
        (by default after users' tasks); name: the schedule's, which its tasks carry (by default
        the routine's)"""
        checked_priority(priority)
        system = self.system()
        self.routines.require(system, routine)
        reply = self.schedules.add(system, name or routine, routine, self.system("self"), every, at, priority)
        self.runner.poke()
        return reply

    def schedule_pause(self, name: str, paused: bool = True) -> str:
        """Pause a schedule of the caller's system, or resume it (paused false): it then runs when
        its timing next comes"""
        reply = self.schedules.pause(self.system(), name, paused)
        self.runner.poke()
        return reply

    def schedule_remove(self, name: str) -> str:
        """Remove a schedule of the caller's system; a run it started goes on"""
        return self.schedules.remove(self.system(), name)
