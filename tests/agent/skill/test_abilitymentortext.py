from collections import OrderedDict

import pytest

from contractchecks import check_refuses_sensors, check_state_hooks
from tarvo_core.agent.skill.abilitymentor import SkillCoach
from tarvo_core.agent.skill.abilitymentortext import SkillCoachJson
from testkit import run


def test_construction_takes_nothing():
    c = SkillCoachJson()
    assert isinstance(c, SkillCoach) and c.__dict__ == {}
    for args, kwargs in (((1,), {}), ((), {"x": 1})):
        with pytest.raises(TypeError):
            SkillCoachJson(*args, **kwargs)


@pytest.mark.parametrize("name, extra", [
    ("compute_reward", (0.0,)), ("compute_action_mask", ()), ("compute_success_criteria", ()),
    ("compute_termination", ()), ("transform_action", ()),
])
def test_operations_yield_none_and_check_sensors(name, extra):
    c = SkillCoachJson()
    assert run(getattr(c, name)({"x": 1}, 1, *extra)) is None
    check_refuses_sensors(lambda ts: getattr(c, name)(ts, 1, *extra))


def test_inherited_operations():
    c = SkillCoachJson()
    sensors = object()
    assert run(c.transform_sensors(sensors, 1)) is sensors
    assert run(c.is_compute_done({}, 1)) is None
    assert str(c) == repr(c) == "Teacher: SkillCoachJson"


def test_json_forms():
    record = SkillCoachJson().to_json()
    assert (record["cls_name"], record["cls_module"]) == (
        "SkillCoachJson", "tarvo_core.agent.skill.abilitymentortext")
    one, two = SkillCoachJson.from_json(record), SkillCoachJson.from_json({})
    assert type(one) is type(two) is SkillCoachJson and one is not two
    with pytest.raises(TypeError, match="^Argument 'data' has incorrect type"):
        SkillCoachJson.from_json(OrderedDict())


def test_state_hooks():
    check_state_hooks(SkillCoachJson())
