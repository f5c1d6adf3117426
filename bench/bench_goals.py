"""Goals: the per-step reward of the approach and maximize goals and of a coordinated goal (AND)
against Python async classes written from the same behaviour (hooks awaited through the object,
the same historian `sink` call; the maximize goal's straight section interpolated in plain Python
over its ten points, the grids, their slopes and the constant ln 10 computed once, at import: a
numpy.interp call on one scalar costs several times the rest of the reward and gives the same
value).

The historian is not enabled, so `sink` drops the events as it does in a run without telemetry.
"""
import bisect
import math
import sys
from collections.abc import Iterable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python")]

import numpy as np  # noqa: E402

from benchutil import Sent, drive  # noqa: E402
from tarvo_core.agent.skill.goals.blendedaim import CoordinatedGoal  # noqa: E402
from tarvo_core.agent.skill.goals.nearaim import ApproachGoal  # noqa: E402
from tarvo_core.agent.skill.goals.raiseaim import MaximizeGoal  # noqa: E402
from tarvo_core.singletons import metricchronicle as chronicle  # noqa: E402


LN10 = math.log(10)
# Plain numbers skip the abstract-class check (isinstance against an ABC is slow on a float).
_NUMBERS = (float, int)
# The maximize goal's line inside [-5, 5]: the grids (numpy's linspace points) and the slopes
# between neighbouring points are constants, built once.
LINE_X = np.linspace(-5, 5, 10).tolist()
LINE_Y = np.linspace(0.915, 1.085, 10).tolist()
LINE_SLOPES = [(LINE_Y[i + 1] - LINE_Y[i]) / (LINE_X[i + 1] - LINE_X[i]) for i in range(9)]


def line_section(value):
    """numpy.interp(value, LINE_X, LINE_Y) for a value in [-5, 5], as numpy computes it."""
    j = bisect.bisect_right(LINE_X, value) - 1
    if j == 9 or LINE_X[j] == value:
        return LINE_Y[j]
    return LINE_SLOPES[j] * (value - LINE_X[j]) + LINE_Y[j]


class PyGoal:
    def __init__(self, sensor, name="", target=None, scale=1.0, boundary_left=None,
                 boundary_right=None, boundary_is_relative=False):
        self.sensor_name, self.name, self.target, self.target_name = sensor, name, target, target
        self.scale, self.boundary_left, self.boundary_right = scale, boundary_left, boundary_right
        self.boundary_is_relative = boundary_is_relative
        self.tolerance, self.stop_value, self.stop_steps, self.steps_taken = 0.1, None, None, 0

    def _get_name(self):
        return self.name if hasattr(self, "name") else type(self).__name__

    async def get_sensor_value(self, transformed_sensors):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        value = transformed_sensors[self.sensor_name]
        if type(value) not in _NUMBERS and isinstance(value, Iterable):
            value = sum(value)
        if value is None:
            raise ValueError(f"Sensor '{self.sensor_name}' value is 'None'")
        return value

    async def get_target_value(self, transformed_sensors):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        if isinstance(self.target, str):
            value = transformed_sensors[self.target_name]
            if type(value) not in _NUMBERS and isinstance(value, Iterable):
                value = sum(value)
            if value is None:
                raise ValueError(f"Sensor '{self.target_name}' value is 'None'")
            return value
        return self.target

    async def compute_error(self, transformed_sensors):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        sensor = await self.get_sensor_value(transformed_sensors)
        target = await self.get_target_value(transformed_sensors)
        return (sensor - target) ** 2

    async def is_in_boundary(self, transformed_sensors):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        sensor = await self.get_sensor_value(transformed_sensors)
        target = await self.get_target_value(transformed_sensors)
        value = sensor - target if self.boundary_is_relative else sensor
        if self.boundary_left is None or self.boundary_right is None:
            return False
        result = self.boundary_left <= value <= self.boundary_right
        chronicle.metricchronicle.sink("goal", "is_in_boundary", {
            "value": value, "boundary_left": self.boundary_left,
            "boundary_right": self.boundary_right})
        return result


class PyApproach(PyGoal):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        error = await self.compute_error(transformed_sensors)
        reward = -(math.log(error + 1e-9) / LN10) / 8
        if await self.is_in_boundary(transformed_sensors):
            reward = reward + self.scale
        return reward


class PyMaximize(PyGoal):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        value = await self.get_sensor_value(transformed_sensors)
        if value > 0:
            reward = -(math.log(value + 1e-9) / LN10) / 8
        else:
            reward = (math.log(abs(value) + 1e-9) / LN10) / 8
        reward = 1 - math.tanh(reward)
        if -5 <= value <= 5:
            reward = line_section(value)
        return reward


AND = 1  # strategies are told apart by identity


class PyCoordinated:
    def __init__(self, goals, strategy=1, weights=None):
        self.goals, self.goals_coordination_strategy = goals, strategy
        self.weights = weights or [1] * len(goals)

    async def compute_reward(self, transformed_sensors, action, sim_reward,
                             return_individual=False):
        if type(transformed_sensors) is not dict:
            raise TypeError("transformed_sensors")
        reward, rewards = 0, {}
        if self.goals_coordination_strategy is AND:
            for goal, weight in zip(self.goals, self.weights):
                name = goal._get_name()
                rewards[name] = await goal.compute_reward(transformed_sensors, action, sim_reward)
                reward += weight * rewards[name]
        return (reward, rewards) if return_individual else reward


def goals(n, approach, maximize):
    made = []
    for i in range(n):
        if i % 2:
            made.append(maximize(f"m{i}", f"up{i}"))
        else:
            made.append(approach(f"s{i}", f"near{i}", target=1.0, boundary_left=0.0,
                                 boundary_right=2.0))
    return made


SENSORS = {f"{k}{i}": 0.5 + i * 0.01 for i in range(20) for k in ("s", "m")}
NEAR = ApproachGoal("s0", "near", target=1.0, boundary_left=0.0, boundary_right=2.0)
PY_NEAR = PyApproach("s0", "near", target=1.0, boundary_left=0.0, boundary_right=2.0)
UP, PY_UP = MaximizeGoal("m0"), PyMaximize("m0")
OUTSIDE = {"m0": 12.0}
assert drive(NEAR.compute_reward(SENSORS, None, None)) == drive(
    PY_NEAR.compute_reward(SENSORS, None, None))
assert drive(UP.compute_reward(SENSORS, None, None)) == drive(
    PY_UP.compute_reward(SENSORS, None, None))
_xs = LINE_X + [i / 64 for i in range(-320, 321)] + [-4.999999, 4.999999]
assert all(line_section(x) == float(np.interp(x, LINE_X, LINE_Y)) for x in _xs)
for _x in _xs:
    assert drive(UP.compute_reward({"m0": _x}, None, None)) == drive(
        PY_UP.compute_reward({"m0": _x}, None, None))

CASES = [
    ("goals: ApproachGoal.compute_reward, both boundaries",
     Sent(NEAR.compute_reward, SENSORS, None, None),
     Sent(PY_NEAR.compute_reward, SENSORS, None, None)),
    ("goals: MaximizeGoal.compute_reward, value in [-5, 5]",
     Sent(UP.compute_reward, SENSORS, None, None),
     Sent(PY_UP.compute_reward, SENSORS, None, None)),
    ("goals: MaximizeGoal.compute_reward, value outside [-5, 5]",
     Sent(UP.compute_reward, OUTSIDE, None, None),
     Sent(PY_UP.compute_reward, OUTSIDE, None, None)),
]
for n in (5, 20):
    ours = CoordinatedGoal(goals(n, ApproachGoal, MaximizeGoal))
    ref = PyCoordinated(goals(n, PyApproach, PyMaximize))
    assert drive(ours.compute_reward(SENSORS, None, None)) == drive(
        ref.compute_reward(SENSORS, None, None))
    CASES.append((f"goals: CoordinatedGoal AND over {n} approach/maximize members",
                  Sent(ours.compute_reward, SENSORS, None, None),
                  Sent(ref.compute_reward, SENSORS, None, None)))
