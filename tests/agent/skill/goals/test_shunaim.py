import math
import pickle

import pytest

from contractchecks import check_refuses_sensors, check_state_hooks
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals import shunaim
from tarvo_core.agent.skill.goals.shunaim import AvoidGoal, Direction
from testkit import run


# error -> reward outside the boundary
REWARDS = [(0, -0.12499999999999978), (0.999999999, 1.0), (10, 1.125), (1e8, 2.0)]


@pytest.mark.parametrize("error, reward", REWARDS)
@pytest.mark.parametrize("inside", [False, True])
def test_reward_table(error, reward, inside):
    kw = {"boundary_left": -1e9, "boundary_right": 1e9} if inside else {}
    g = AvoidGoal("s", target=0.0, scale=1.0, stop_steps=5, stop_value=0.0, **kw)
    r = run(g.compute_reward({"s": math.sqrt(error)}, None, None))
    assert r == pytest.approx(reward - (1.0 if inside else 0), rel=1e-9, abs=1e-15)
    assert g.steps_taken == 0


def test_termination_and_success():
    g = AvoidGoal("s", target=0, boundary_left=-1, boundary_right=1,
                  should_terminate_in_boundary=True)
    assert run(g.compute_termination({"s": 0.5}, None)) is True
    assert run(g.compute_termination({"s": 5}, None)) is False
    assert run(g.compute_success_criteria({"s": 0.5}, None)) is False
    assert run(g.is_compute_done({"s": 0.5}, None)) is False
    assert g.can_terminate() is True
    flagless = AvoidGoal("s", target=0, boundary_left=-1, boundary_right=1)
    assert run(flagless.compute_termination({"s": 0}, None)) is False
    missing = AvoidGoal("s", target=0, boundary_left=-1, should_terminate_in_boundary=True)
    assert run(missing.compute_termination({"s": 0}, None)) is False
    assert run(missing.compute_reward({"s": 0}, None, None)) == pytest.approx(-0.125)


class Counting(AvoidGoal):
    """Counts the boundary tests and never lets done reach termination."""

    calls = 0

    async def is_in_boundary(self, transformed_sensors):
        type(self).calls += 1
        return True

    async def compute_termination(self, transformed_sensors, action):
        raise AssertionError("not reached")


def test_hooks_through_the_object():
    g = Counting("s", target=0, scale=2)
    assert run(g.compute_reward({"s": 0}, None, None)) == pytest.approx(-2.125)
    assert Counting.calls == 1
    assert run(g.is_compute_done({"s": 0}, None)) is False
    assert run(AvoidGoal.compute_termination(g, {"s": 0}, None)) is False
    assert Counting.calls == 2


def test_constructor_and_module():
    g = AvoidGoal("s", "n", 1.0, 2, 0.3, 3.0, 2.9, -1, 1, 0, "yes")
    assert (g.stop_value, g.target, g.tolerance, g.scale, g.stop_steps) == (1.0, 2, 0.3, 3.0, 2)
    assert g.should_terminate_in_boundary is True and g.direction is None
    with pytest.raises(TypeError, match="'stop_steps'"):
        AvoidGoal("s", 5, target=1, stop_steps="x")
    with pytest.raises(TypeError):
        AvoidGoal("s", "n", None, 1, 0.1, 1.0, None, None, None, False, False, "extra")
    assert [m.value for m in Direction] == ["positive", "negative"]
    assert shunaim.EPS == 1e-6
    assert str(AvoidGoal("s", target=1)) == "Avoid Goal: " and repr(
        AvoidGoal("s", None, target=1)) == "Avoid Goal: None"
    assert AvoidGoal("s", target=1, boundary_right=2).normalize(8) == 2.0
    with pytest.raises(TypeError):
        AvoidGoal("s", target=1).normalize(8)


def test_record():
    g = AvoidGoal(Sensor("temp"), "n", 4, Sensor("goal"), 0.2, 2.0, 5, -1, 1, True, False)
    record = g.to_json()
    assert list(record) == ["type", "sensor_name", "name", "scale", "stop_value", "target",
                            "tolerance", "boundary_left", "boundary_right",
                            "boundary_is_relative", "should_terminate_in_boundary"]
    assert record["type"] == "AvoidGoal" and record["target"] == "goal"
    back = AvoidGoal.from_json(record)
    assert back.stop_steps is None and back.should_terminate_in_boundary is False
    for key in ("sensor_name", "name", "scale", "stop_value", "tolerance", "boundary_left",
                "boundary_right", "boundary_is_relative"):
        assert getattr(back, key) == getattr(g, key), key
    defaults = AvoidGoal.from_json({"sensor_name": "s", "target": 1})
    assert (defaults.name, defaults.tolerance, defaults.scale, defaults.boundary_is_relative,
            defaults.should_terminate_in_boundary) == ("goal-unknown", 0.1, 1.0, False, True)
    assert AvoidGoal.from_json({"target": 1, "should_terminate_in_boundary": None}
                               ).should_terminate_in_boundary is False
    derived = AvoidGoal.from_json(AvoidGoal("s", boundary_left=0, boundary_right=4).to_json())
    assert derived.target == 2.0
    with pytest.raises(ValueError, match="If target is None"):
        AvoidGoal.from_json({})

    class Sub(AvoidGoal):
        pass
    assert type(Sub.from_json({"target": 1})) is AvoidGoal
    assert Sub("s", target=1).to_json()["type"] == "AvoidGoal"


def test_refusals_and_state():
    g = AvoidGoal("s", target=1)
    for call in (lambda ts: g.compute_reward(ts, 1, 2), lambda ts: g.compute_termination(ts, 1),
                 lambda ts: g.compute_success_criteria(ts, 1)):
        check_refuses_sensors(call)
    with pytest.raises(TypeError, match="transformed_sensors"):
        run(g.is_compute_done(None, None))
    check_state_hooks(AvoidGoal("s", target=1, should_terminate_in_boundary=True))
    twin = pickle.loads(pickle.dumps(g))
    assert vars(twin) == vars(g) and "direction" in vars(twin)
