from collections import OrderedDict

import pytest

from contractchecks import check_refuses_sensors, check_state_hooks
from tarvo_core.agent.skill.abilitypilot import SkillController
from tarvo_core.agent.skill.abilitypilottext import SkillControllerJson
from testkit import run


def test_construction():
    for c in (SkillControllerJson(), SkillControllerJson(1, 2, x=3)):
        assert (c.action_space, c.observation_space, c.scenario) == (None, None, None)
        assert not hasattr(c, "sensor_space")
        assert c.get_sim_sensor_space() is None and c.is_controller() is True
    assert isinstance(SkillControllerJson(), SkillController)


@pytest.mark.parametrize("name, args", [
    ("compute_action", ({}, 1)),
    ("transform_sensors", ({"x": 1},)),
    ("filtered_observation_space", ()),
    ("compute_success_criteria", ({}, 1)),
    ("compute_termination", ({}, 1)),
    ("filtered_sensor_space", ()),
])
def test_every_operation_yields_none(name, args):
    assert run(getattr(SkillControllerJson(), name)(*args)) is None


@pytest.mark.parametrize("name", ["compute_action", "compute_success_criteria",
                                  "compute_termination"])
def test_sensor_dictionary_rule(name):
    c = SkillControllerJson()
    check_refuses_sensors(lambda ts: getattr(c, name)(ts, 1))


def test_json_forms():
    c = SkillControllerJson()
    record = c.to_json()
    assert (record["cls_name"], record["cls_module"]) == (
        "SkillControllerJson", "tarvo_core.agent.skill.abilitypilottext")
    one, two = SkillControllerJson.from_json(record), SkillControllerJson.from_json({})
    assert type(one) is type(two) is SkillControllerJson and one is not two

    class Sub(SkillControllerJson):
        pass

    assert type(Sub.from_json({})) is SkillControllerJson
    assert SkillController.from_json(record) is SkillControllerJson
    with pytest.raises(TypeError, match="^Argument 'data' has incorrect type"):
        SkillControllerJson.from_json(OrderedDict())
    with pytest.raises(TypeError, match="^Argument 'data' has incorrect type"):
        SkillControllerJson.from_json(None)


def test_state_hooks():
    check_state_hooks(SkillControllerJson())
