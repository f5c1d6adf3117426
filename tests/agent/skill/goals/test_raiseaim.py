"""The maximize goal, and what it shares with its mirror, the minimize goal."""
import math

import numpy as np
import pytest

from contractchecks import check_refuses_sensors, check_state_hooks
from tarvo_core.agent.skill.goals import raiseaim
from tarvo_core.agent.skill.goals.loweraim import MinimizeGoal
from tarvo_core.agent.skill.goals.raiseaim import MaximizeGoal
from testkit import run


MAXIMIZE = [(-1e8, 0.2384), (-1e3, 0.6416), (-10, 0.8756), (-5, 0.915), (-2.5, 0.9575),
            (0, 1.0), (2.5, 1.0425), (5, 1.085), (5.000001, 1.0871), (10, 1.1244),
            (1e3, 1.3584), (1e8, 1.7616), (math.inf, 2.0), (-math.inf, 0.0), ([2, 3], 1.085)]


@pytest.mark.parametrize("value, reward", MAXIMIZE)
def test_maximize_rewards(value, reward):
    g = MaximizeGoal("s", stop_steps=1)
    assert run(g.compute_reward({"s": value}, None, None)) == pytest.approx(reward, abs=5e-5)
    assert g.steps_taken == 0


def test_linear_section_matches_numpy():
    for v in np.linspace(-5, 5, 37):
        want = np.interp(v, np.linspace(-5, 5, 10), np.linspace(0.915, 1.085, 10))
        assert run(MaximizeGoal("s").compute_reward({"s": float(v)}, None, None)) == want
        want = np.interp(v, np.linspace(-5, 5, 10), np.linspace(1.085, 0.915, 10))
        assert run(MinimizeGoal("s").compute_reward({"s": float(v)}, None, None)) == want
    assert math.isnan(run(MaximizeGoal("s").compute_reward({"s": math.nan}, None, None)))


@pytest.mark.parametrize("cls, prefix, target", [(MaximizeGoal, "Maximize Goal: ", math.inf),
                                                 (MinimizeGoal, "Minimize Goal: ", -math.inf)])
def test_never_done(cls, prefix, target):
    g = cls("s", stop_steps=1, stop_value=0)
    assert g.target == target
    run(g.compute_reward({"s": 1}, None, None))
    for hook in (g.compute_success_criteria, g.compute_termination, g.is_compute_done):
        assert run(hook({"s": 1}, None)) is False
    assert g.can_terminate() is False
    assert str(g) == repr(g) == prefix
    assert str(cls("s", "n")) == prefix + "n"
    assert cls("s", stop_steps=3.7).stop_steps == 3
    with pytest.raises(TypeError, match="'stop_steps'"):
        cls("s", 5, stop_steps="x")
    with pytest.raises(TypeError, match="'name'"):
        cls("s", 5)
    with pytest.raises(TypeError):
        cls("s", "n", None, 1, 0.1, None, None, None, 1.0, "extra")
    assert cls("s", boundary_is_relative=True).boundary_is_relative is True
    with pytest.raises(ValueError, match="If target is None"):
        cls("s", target=None)


class Done(MaximizeGoal):
    async def compute_termination(self, transformed_sensors, action):
        return "stop"

    async def get_sensor_value(self, transformed_sensors):
        return 5


@pytest.mark.parametrize("cls", [MaximizeGoal, MinimizeGoal])
def test_hooks_through_the_object(cls):
    sub = type("Sub", (cls,), dict(Done.__dict__))
    g = sub("s")
    assert run(g.is_compute_done({}, None)) == "stop"
    assert run(g.compute_reward({}, None, None)) == (1.085 if cls is MaximizeGoal else 0.915)


@pytest.mark.parametrize("cls, keys", [
    (MaximizeGoal, ["type", "sensor_name", "name", "stop_value", "target", "tolerance",
                    "stop_steps", "scale"]),
    (MinimizeGoal, ["type", "sensor_name", "name", "stop_value", "target", "tolerance",
                    "stop_steps"])])
def test_record(cls, keys):
    g = cls("temperature", "n", 3, target=30, tolerance=0.2, stop_steps=4, boundary_left=1,
            boundary_right=60, scale=2)
    record = g.to_json()
    assert list(record) == keys and record["type"] == cls.__name__ and record["target"] is None
    back = cls.from_json(record)
    assert (back.sensor_name, back.name, back.stop_value, back.tolerance, back.stop_steps) == (
        "temperature", "n", 3, 0.2, 4)
    assert (back.target, back.boundary_left, back.boundary_right) == (g.target * 0 + (
        math.inf if cls is MaximizeGoal else -math.inf), None, None)
    assert back.scale == (2 if cls is MaximizeGoal else 1.0)
    empty = cls.from_json({})
    assert (empty.sensor_name, empty.name, empty.tolerance, empty.scale) == (
        "sensor-unknown", "goal-unknown", 0.1, 1.0)
    assert cls.from_json({"name": None}).name is None
    with pytest.raises(TypeError, match="tolerance must be a number"):
        cls.from_json({"tolerance": None})
    assert type(type("Sub", (cls,), {}).from_json({})) is cls
    assert raiseaim.EPS == 1e-6


@pytest.mark.parametrize("cls", [MaximizeGoal, MinimizeGoal])
def test_refusals_and_state(cls):
    g = cls("s")
    for call in (lambda ts: g.compute_reward(ts, 1, 2), lambda ts: g.compute_termination(ts, 1),
                 lambda ts: g.compute_success_criteria(ts, 1)):
        check_refuses_sensors(call)
    with pytest.raises(TypeError, match="transformed_sensors"):
        run(g.is_compute_done(None, None))
    check_state_hooks(cls("s"))
