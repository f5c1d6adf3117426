"""One step of a JSON-described teacher with five goals (reward, success, termination and the
combined done check), driven by send(None), against a Python class with the same bodies.

Reference: a Python class whose four coroutine methods check the sensors' type and then await
the goals one after another, stopping at the first failed success or the first termination, as
ours does. The four results are checked equal before timing. The goals are Python coroutines:
the row is 25 awaits of a Python coroutine from the teacher's coroutines, which is what it
measures on both sides.

Why the row sits below 1.0 (the C-API entry into each of the 25 goal coroutines):
bench/profiles/below-one.md.
"""
from benchutil import drive, same
from tarvo_core.agent.skill.abilitytutortext import SkillTeacherJson
from tarvo_core.agent.skill.goals import utils as goal_utils


class StubGoal:
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return 0.5

    async def compute_success_criteria(self, transformed_sensors, action):
        return True

    async def compute_termination(self, transformed_sensors, action):
        return False

    def to_json(self):
        return {}


class PyTeacherJson:
    def __init__(self, goals):
        self.goals = goals

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        total = 0
        for goal in self.goals:
            total = total + await goal.compute_reward(transformed_sensors, action, sim_reward)
        return total

    async def compute_success_criteria(self, transformed_sensors, action):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        for goal in self.goals:
            if not await goal.compute_success_criteria(transformed_sensors, action):
                return False
        return True

    async def compute_termination(self, transformed_sensors, action):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        for goal in self.goals:
            if await goal.compute_termination(transformed_sensors, action):
                return True
        return False

    async def is_compute_done(self, transformed_sensors, action):
        success = await self.compute_success_criteria(transformed_sensors, action)
        if not success:
            return success
        return await self.compute_termination(transformed_sensors, action)


def step(teacher):
    sensors = {"speed": 1.0}
    return (drive(teacher.compute_reward(sensors, 0, 0.0)),
            drive(teacher.compute_success_criteria(sensors, 0)),
            drive(teacher.compute_termination(sensors, 0)),
            drive(teacher.is_compute_done(sensors, 0)))


_dispatch = goal_utils.from_json
goal_utils.from_json = lambda record: StubGoal()
try:
    ours = SkillTeacherJson(goals=[{"type": "stub"}] * 5)
finally:
    goal_utils.from_json = _dispatch
ref = PyTeacherJson([StubGoal() for _ in range(5)])
assert same(step(ours), step(ref)) and step(ref) == (2.5, True, False, False)

CASES = [
    ("teacher json: one step with 5 goals (reward, success, termination, done)",
     lambda: step(ours), lambda: step(ref)),
]
