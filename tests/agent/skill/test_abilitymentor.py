import pytest

from contractchecks import (check_not_implemented, check_refuses_sensors, check_state_hooks,
                            check_text)
from tarvo_core.agent.skill import abilitymentor
from tarvo_core.agent.skill.abilitymentor import SkillCoach
from testkit import run


class Coach(SkillCoach):
    inits = 0

    def __init__(self, success=None, termination=None):
        super().__init__()
        type(self).inits += 1
        self.success, self.termination, self.calls = success, termination, []

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return {"striker": 1.0}

    async def compute_success_criteria(self, transformed_sensors, action):
        self.calls.append("success")
        return self.success

    async def compute_termination(self, transformed_sensors, action):
        if self.termination == "base":
            return await super().compute_termination(transformed_sensors, action)
        self.calls.append("termination")
        return self.termination


def test_abstract_operations():
    assert set(SkillCoach.__abstractmethods__) == {
        "compute_reward", "compute_success_criteria", "compute_termination"}
    with pytest.raises(TypeError):
        SkillCoach()

    class Partial(SkillCoach):
        async def compute_reward(self, *a): ...
        async def compute_success_criteria(self, *a): ...

    with pytest.raises(TypeError):
        Partial()


def test_constructor_takes_nothing():
    c = Coach()
    assert not hasattr(c, "action_space")
    with pytest.raises(TypeError):
        SkillCoach.__init__(c, 1)


def test_base_bodies():
    c = Coach()
    action, sensors = object(), object()
    assert run(c.compute_action_mask({}, action)) is None
    assert run(c.transform_action({}, action)) is action
    assert run(c.transform_sensors(sensors, action)) is sensors
    assert run(c.transform_sensors(None, action)) is None
    check_not_implemented(Coach(termination="base").compute_termination({}, 1),
                          "`compute_termination` method is not implemented")
    for name, extra in (("compute_reward", (0.0,)), ("compute_success_criteria", ())):
        check_not_implemented(getattr(SkillCoach, name)(c, {}, 1, *extra),
                              f"`{name}` method is not implemented")


@pytest.mark.parametrize("name, extra", [
    ("compute_reward", (0.0,)), ("compute_action_mask", ()), ("compute_success_criteria", ()),
    ("compute_termination", ()), ("transform_action", ()),
])
def test_sensor_dictionary_rule(name, extra):
    c = Coach()
    check_refuses_sensors(lambda ts: getattr(SkillCoach, name)(c, ts, 1, *extra))


@pytest.mark.parametrize("success, termination, expected, calls", [
    (1, "t", 1, ["success"]),
    ("yes", "t", "yes", ["success"]),
    (False, None, None, ["success", "termination"]),
    (False, False, False, ["success", "termination"]),
    (0, "stop", "stop", ["success", "termination"]),
])
def test_is_compute_done_needs_either(success, termination, expected, calls):
    c = Coach(success, termination)
    assert run(c.is_compute_done({}, 1)) == expected
    assert c.calls == calls


def test_text_and_state_hooks():
    assert abilitymentor.__doc__.startswith("@public")
    assert SkillCoach.compute_reward.__doc__.startswith("@public\n")
    check_text(Coach(), "Teacher: ")
    check_state_hooks(Coach())
