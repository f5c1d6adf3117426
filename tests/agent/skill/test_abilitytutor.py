import inspect

import pytest

from contractchecks import (check_not_implemented, check_refuses_sensors, check_state_hooks,
                            check_text)
from tarvo_core.agent.scenario import Scenario
from tarvo_core.agent.skill import abilitytutor
from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from testkit import run


class Teacher(SkillTeacher):
    inits = 0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        type(self).inits += 1

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return await super().compute_reward(transformed_sensors, action, sim_reward)

    async def compute_success_criteria(self, transformed_sensors, action):
        return self.success

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return []


class Answers(Teacher):
    """Success and termination answers given per instance; records the calls."""

    def __init__(self, success, termination="base"):
        super().__init__()
        self.success, self.termination, self.calls = success, termination, []

    async def compute_success_criteria(self, transformed_sensors, action):
        self.calls.append("success")
        return self.success

    async def compute_termination(self, transformed_sensors, action):
        if self.termination == "base":
            return await super().compute_termination(transformed_sensors, action)
        self.calls.append("termination")
        return self.termination


def test_abstract_operations():
    assert set(SkillTeacher.__abstractmethods__) == {
        "compute_reward", "compute_success_criteria", "transform_action", "filtered_sensor_space"}
    with pytest.raises(TypeError):
        SkillTeacher()

    class Partial(SkillTeacher):
        async def compute_reward(self, *a): ...
        async def compute_success_criteria(self, *a): ...
        async def transform_action(self, *a): ...

    with pytest.raises(TypeError):
        Partial()


def test_construction_takes_anything():
    for t in (Teacher(), Teacher(1, 2, x=3)):
        assert (t.action_space, t.sensor_space, t.scenario) == (None, None, None)


def test_base_bodies():
    t = Teacher()
    sensors = object()
    assert run(t.compute_termination({}, 1)) is False
    assert run(t.compute_action_mask({}, 1)) is None
    assert run(t.transform_sensors(sensors, 1)) is sensors
    assert run(t.transform_sensors(None, 1)) is None
    check_not_implemented(t.compute_reward({}, 1, 0.0), "`compute_reward` method is not implemented")
    for name in ("compute_success_criteria", "transform_action"):
        check_not_implemented(getattr(SkillTeacher, name)(t, {}, 1),
                              f"`{name}` method is not implemented")
    check_not_implemented(SkillTeacher.filtered_sensor_space(t),
                          "`filtered_sensor_space` method is not implemented")


@pytest.mark.parametrize("name, extra", [
    ("compute_reward", (0.0,)), ("compute_action_mask", ()), ("compute_success_criteria", ()),
    ("compute_termination", ()), ("transform_action", ()),
])
def test_sensor_dictionary_rule(name, extra):
    t = Teacher()
    check_refuses_sensors(lambda ts: getattr(SkillTeacher, name)(t, ts, 1, *extra))


@pytest.mark.parametrize("success, termination, expected, calls", [
    (False, "t", False, ["success"]),
    (None, "t", None, ["success"]),
    (0, "t", 0, ["success"]),
    (True, "text", "text", ["success", "termination"]),
    (True, 0, 0, ["success", "termination"]),
    (True, "base", False, ["success"]),
])
def test_is_compute_done_needs_both(success, termination, expected, calls):
    t = Answers(success, termination)
    result = run(t.is_compute_done({}, 1))
    assert result == expected and type(result) is type(expected)
    assert t.calls == calls


def test_is_compute_done_errors():
    # The base termination check still refuses what is not a dict.
    with pytest.raises(TypeError, match="transformed_sensors"):
        run(Answers(True).is_compute_done(None, 1))

    class NotAwaitable(Answers):
        def compute_success_criteria(self, transformed_sensors, action):
            return True

    with pytest.raises(TypeError):
        run(NotAwaitable(True).is_compute_done({}, 1))


def test_coroutine_functions_and_signatures():
    assert inspect.iscoroutinefunction(SkillTeacher.is_compute_done)
    assert list(inspect.signature(SkillTeacher.compute_reward).parameters) == [
        "self", "transformed_sensors", "action", "sim_reward"]
    with pytest.raises(TypeError):
        Teacher().compute_termination({}, 1, 2)


def test_add_scenario_keeps_the_last():
    t = Teacher()
    first, second = Scenario({"x": 1}), Scenario({"y": 2})
    t.add_scenario(first)
    assert t.add_scenario(second) is None and t.scenario is second
    t.add_scenario("anything")
    assert t.scenario == "anything"


def test_text_and_state_hooks():
    check_text(Teacher(), "Teacher: ")
    check_state_hooks(Teacher())


def test_public_markers():
    assert abilitytutor.__doc__.startswith("@public")
    assert abilitytutor.Scenario is Scenario
    for member in (SkillTeacher, SkillTeacher.__init__, SkillTeacher.compute_reward,
                   SkillTeacher.is_compute_done, SkillTeacher.add_scenario):
        assert member.__doc__.startswith("@public\n")
