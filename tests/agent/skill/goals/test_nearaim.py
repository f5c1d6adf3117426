import asyncio
import math
import pickle
import traceback

import pytest

from contractchecks import check_refuses_sensors, check_state_hooks
from goalchecks import goal_events  # noqa: F401  (fixture)
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals import nearaim
from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
from tarvo_core.utils.fieldmap import AttrDict
from testkit import run


# error -> reward without the bonus
REWARDS = [(0, 1.1249999999999998), (1e-9, 1.0873712583), (0.01, 0.2499999946),
           (1, -5.4e-11), (100, -0.25), (1e6, -0.75)]


@pytest.mark.parametrize("error, reward", REWARDS)
def test_reward_table(error, reward):
    g = ApproachGoal("s", target=0.0)
    r = run(g.compute_reward({"s": math.sqrt(error)}, None, None))
    assert r == pytest.approx(reward, rel=1e-8, abs=1e-12)
    assert g.steps_taken == 0


def test_reward_bonus_success_and_done():
    g = ApproachGoal("s", target=30, boundary_left=29, boundary_right=31)
    ts = {"s": 30}
    assert run(g.compute_reward(ts, None, None)) == 2.125
    assert run(g.compute_success_criteria(ts, None)) is True
    assert run(g.compute_success_criteria({"s": 40}, None)) is False
    assert run(g.compute_termination(ts, None)) is False
    assert run(g.is_compute_done(ts, None)) is False
    assert g.can_terminate() is True
    g.scale = 0.5
    assert run(g.compute_reward(ts, None, None)) == pytest.approx(1.625)
    no_boundary = ApproachGoal("s", target=30, stop_steps=1, stop_value=0.1)
    assert run(no_boundary.compute_reward(ts, None, None)) == 1.1249999999999998
    assert run(no_boundary.compute_success_criteria(ts, None)) is False
    assert run(no_boundary.compute_termination({"s": 99}, None)) is False


def test_one_event_per_reward(goal_events):
    g = ApproachGoal("s", target=30, boundary_left=0, boundary_right=1)
    run(g.compute_reward({"s": 30}, None, None))
    run(g.compute_reward({"s": 0.5}, None, None))
    assert goal_events(2) == [
        ("goal", "is_in_boundary", {"value": 30, "boundary_left": 0, "boundary_right": 1}),
        ("goal", "is_in_boundary", {"value": 0.5, "boundary_left": 0, "boundary_right": 1})]


def test_constructor():
    g = ApproachGoal("temperature", "Approach temperature", 30)
    assert (g.target, g.stop_value, g.name) == (30, None, "Approach temperature")
    assert str(g) == repr(g) == "Approach Goal: Approach temperature"
    assert ApproachGoal("s", target=1, stop_steps=7.9).stop_steps == 7
    assert ApproachGoal("s", target=1, boundary_is_relative=[1]).boundary_is_relative is True
    with pytest.raises(TypeError, match="'stop_steps'"):
        ApproachGoal("s", target=1, stop_steps="3")
    with pytest.raises(TypeError, match="'name'"):
        ApproachGoal("s", 5, 1, stop_steps="3")
    with pytest.raises(TypeError):
        ApproachGoal("s", "n", 1, 0.1, None, None, 1.0, None, None, False, "extra")
    assert ApproachGoal("s", target=1, unknown=2).target == 1
    assert nearaim.EPS == 1e-6


def test_record_round_trip():
    g = ApproachGoal(Sensor("temp"), "n", target=Sensor("goal"), tolerance=0.2, stop_value=3,
                     stop_steps=4, scale=2.5, boundary_left=-1, boundary_right=1,
                     boundary_is_relative=True)
    record = g.to_json()
    assert list(record) == ["type", "sensor_name", "name", "stop_value", "target", "tolerance",
                            "stop_steps", "boundary_left", "boundary_right",
                            "boundary_is_relative", "scale"]
    assert record["type"] == "ApproachGoal" and record["target"] == "goal"
    back = ApproachGoal.from_json(record)
    assert type(back) is ApproachGoal
    for key in ("sensor_name", "name", "stop_value", "tolerance", "stop_steps", "scale",
                "boundary_left", "boundary_right", "boundary_is_relative"):
        assert getattr(back, key) == getattr(g, key), key
    assert back.target == "goal"
    derived = ApproachGoal.from_json(ApproachGoal("s", boundary_left=20, boundary_right=40).to_json())
    assert derived.target == 30.0 and derived.to_json()["target"] is None


def test_record_defaults():
    g = ApproachGoal.from_json({"sensor_name": "s", "target": 30})
    assert (g.name, g.tolerance, g.scale, g.boundary_left, g.boundary_right,
            g.boundary_is_relative) == ("goal-unknown", 0.1, 1.0, None, None, False)
    assert ApproachGoal.from_json({"sensor_name": "s", "target": 1, "name": None}).name is None
    with pytest.raises(ValueError, match="If target is None"):
        ApproachGoal.from_json({})
    with pytest.raises(TypeError, match="json_data"):
        ApproachGoal.from_json(AttrDict())

    class Sub(ApproachGoal):
        pass
    assert type(Sub.from_json({"target": 1})) is ApproachGoal
    assert Sub("s", target=1).to_json()["type"] == "ApproachGoal"


class Closer(ApproachGoal):
    async def compute_error(self, transformed_sensors):
        return 0

    async def is_in_boundary(self, transformed_sensors):
        return "yes"


class FromOther(ApproachGoal):
    async def get_sensor_value(self, transformed_sensors):
        return transformed_sensors["other"]


def test_subclass_hooks_reach_reward_and_success():
    g = Closer("s", target=1)
    assert run(g.compute_reward({}, None, None)) == 2.125
    assert run(g.compute_success_criteria({}, None)) == "yes"
    g = FromOther("s", target=1, boundary_left=0, boundary_right=2)
    assert run(g.compute_reward({"other": 1}, None, None)) == 2.125
    assert run(g.compute_success_criteria({"other": 5}, None)) is False


def test_refusals_and_state():
    g = ApproachGoal("s", target=1)
    for call in (lambda ts: g.compute_reward(ts, 1, 2), lambda ts: g.compute_termination(ts, 1),
                 lambda ts: g.compute_success_criteria(ts, 1)):
        check_refuses_sensors(call)
    check_state_hooks(ApproachGoal("s", target=1))
    twin = pickle.loads(pickle.dumps(g))
    assert vars(twin) == vars(g)


def test_a_missing_sensor_names_compute_reward_in_the_traceback():
    g = ApproachGoal("distance", target=0.0)
    with pytest.raises(KeyError, match="distance") as e:
        asyncio.run(g.compute_reward({"x": 1.0}, None, 0.0))
    last = traceback.extract_tb(e.value.__traceback__)[-1]
    assert (last.filename, last.name) == ("src/shared/goalcore.hpp", "ApproachGoal.compute_reward")
