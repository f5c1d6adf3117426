import math

import pytest

from contractchecks import check_refuses_sensors, check_state_hooks
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals import holdaim
from tarvo_core.agent.skill.goals.holdaim import MaintainGoal
from testkit import run


@pytest.mark.parametrize("error, reward", [
    (0, 1.1249999999999998), (1e-9, 1.0873712583), (0.01, 0.2499999946), (1, -5.4e-11),
    (4, -0.0752574989), (100, -0.25), (1e6, -0.75)])
def test_reward_table(error, reward):
    g = MaintainGoal("s", target=0.0, stop_steps=1, stop_value=0.5)
    r = run(g.compute_reward({"s": math.sqrt(error)}, None, None))
    assert r == pytest.approx(reward, rel=1e-8, abs=1e-12)
    assert (g.steps_taken, g.time_on_target) == (0, 0)


def test_bonus_and_never_done():
    g = MaintainGoal("temperature", "Maintain temperature", target=30, boundary_left=29,
                     boundary_right=31)
    ts = {"temperature": 30}
    assert run(g.compute_reward(ts, None, None)) == 2.125
    assert run(g.compute_reward({"temperature": 32}, None, None)) == pytest.approx(-0.0753, abs=1e-4)
    for hook in (g.compute_success_criteria, g.compute_termination, g.is_compute_done):
        assert run(hook(ts, None)) is False
    assert g.can_terminate() is False
    assert str(g) == repr(g) == "Drive Goal: Maintain temperature"
    assert str(MaintainGoal("s", target=1)) == "Drive Goal: "
    read = MaintainGoal.from_json({"sensor_name": "s", "target": 30, "boundary_left": 29,
                                   "boundary_right": 31})
    assert run(read.compute_reward({"s": 30}, None, None)) == 6.125


def test_constructor():
    with pytest.raises(ValueError, match="If target is None"):
        MaintainGoal("temperature", "Maintain temperature", 30)
    g = MaintainGoal("temperature", "Maintain temperature", 30, boundary_left=0,
                     boundary_right=10)
    assert (g.stop_value, g.target) == (30, 5.0)
    assert MaintainGoal("s", target=30).target == 30
    assert MaintainGoal("s", target=1, stop_steps=7.9).stop_steps == 7
    with pytest.raises(TypeError, match="'stop_steps'"):
        MaintainGoal("s", target=1, stop_steps="7")
    assert MaintainGoal.__dict__["time_on_target"] == 0 and holdaim.EPS == 1e-6
    assert "time_on_target" in vars(MaintainGoal("s", target=1))


def test_record():
    g = MaintainGoal(Sensor("temp"), "n", 2, Sensor("goal"), 0.2, 4, 2.5, -1, 1, True)
    record = g.to_json()
    assert list(record) == ["type", "sensor_name", "name", "stop_value", "target", "tolerance",
                            "stop_steps", "scale", "boundary_left", "boundary_right",
                            "boundary_is_relative"]
    assert record["type"] == "MaintainGoal" and record["target"] == "goal"
    back = MaintainGoal.from_json(record)
    for key in ("sensor_name", "name", "stop_value", "tolerance", "stop_steps", "scale",
                "boundary_left", "boundary_right", "boundary_is_relative"):
        assert getattr(back, key) == getattr(g, key), key
    defaults = MaintainGoal.from_json({"sensor_name": "s", "target": 30})
    assert (defaults.name, defaults.tolerance, defaults.scale, defaults.boundary_left,
            defaults.boundary_is_relative) == ("goal-unknown", 0.1, 5.0, None, False)
    assert MaintainGoal.from_json({"target": 1, "scale": None}).scale is None
    derived = MaintainGoal.from_json(MaintainGoal("s", boundary_left=20, boundary_right=40).to_json())
    assert derived.target == 30.0
    with pytest.raises(ValueError):
        MaintainGoal.from_json({})


def test_refusals_and_state():
    g = MaintainGoal("s", target=1)
    for call in (lambda ts: g.compute_reward(ts, 1, 2), lambda ts: g.compute_termination(ts, 1),
                 lambda ts: g.compute_success_criteria(ts, 1)):
        check_refuses_sensors(call)
    check_state_hooks(MaintainGoal("s", target=1))
