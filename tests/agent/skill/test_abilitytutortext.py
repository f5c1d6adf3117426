import inspect
from collections import OrderedDict

import pydantic
import pytest

from contractchecks import check_refuses_sensors
from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from tarvo_core.agent.skill.abilitytutortext import SkillTeacherJson
from tarvo_core.agent.skill.goals import utils as goal_utils
from testkit import run


class StubGoal:
    """A goal whose answers come from its record; records every call in a shared log."""

    def __init__(self, record, log):
        self.record, self.log = record, log

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        self.log.append(("reward", self.record["sensor_name"]))
        return self.record.get("reward", 0)

    async def compute_success_criteria(self, transformed_sensors, action):
        self.log.append(("success", self.record["sensor_name"]))
        return self.record.get("success")

    async def compute_termination(self, transformed_sensors, action):
        self.log.append(("termination", self.record["sensor_name"]))
        return self.record.get("termination")

    def to_json(self):
        return {"type": self.record["type"], "sensor_name": self.record["sensor_name"]}


@pytest.fixture
def log(monkeypatch):
    calls = []

    def dispatch(record):
        calls.append(("dispatch", record["sensor_name"]))
        return StubGoal(record, calls)

    monkeypatch.setattr(goal_utils, "from_json", dispatch)
    return calls


def goal(name, **answers):
    return {"type": "MaximizeGoal", "sensor_name": name, **answers}


def teacher(*goals):
    return SkillTeacherJson(goals=list(goals))


@pytest.mark.parametrize("rewards, expected", [
    ([], 0), ([0.5, -0.25], 0.25), ([1, 2], 3),
])
def test_reward_is_the_sum(log, rewards, expected):
    t = teacher(*[goal(f"g{i}", reward=r) for i, r in enumerate(rewards)])
    result = run(t.compute_reward({}, 1, 0.0))
    assert result == expected and type(result) is type(expected)
    assert [c for c in log if c[0] == "reward"] == [("reward", f"g{i}") for i in range(len(rewards))]


def test_reward_that_cannot_be_added(log):
    with pytest.raises(TypeError):
        run(teacher(goal("a", reward=None)).compute_reward({}, 1, 0.0))


@pytest.mark.parametrize("answers, expected, asked", [
    ([], True, 0),
    ([True, None, True], False, 2),
    ([True, 1, "yes"], True, 3),
    ([0], False, 1),
])
def test_success_needs_every_goal(log, answers, expected, asked):
    t = teacher(*[goal(f"g{i}", success=a) for i, a in enumerate(answers)])
    assert run(t.compute_success_criteria({}, 1)) is expected
    assert len([c for c in log if c[0] == "success"]) == asked


@pytest.mark.parametrize("answers, expected, asked", [
    ([], False, 0),
    ([None, True, True], True, 2),
    ([False, 0, None], False, 3),
])
def test_termination_needs_any_goal(log, answers, expected, asked):
    t = teacher(*[goal(f"g{i}", termination=a) for i, a in enumerate(answers)])
    assert run(t.compute_termination({}, 1)) is expected
    assert len([c for c in log if c[0] == "termination"]) == asked


def test_is_compute_done_combines_both(log):
    assert run(teacher(goal("a", success=True, termination=True)).is_compute_done({}, 1)) is True
    assert run(teacher(goal("a", success=True)).is_compute_done({}, 1)) is False
    assert run(teacher(goal("a", termination=True)).is_compute_done({}, 1)) is False


def test_is_compute_done_uses_replaced_hooks(log):
    """A subclass or an instance that replaces success or termination is the one asked."""
    class Sub(SkillTeacherJson):
        async def compute_success_criteria(self, transformed_sensors, action):
            log.append(("sub success", transformed_sensors))
            return 0

    sub = Sub(goals=[goal("a", success=True, termination=True)])
    assert run(sub.is_compute_done({"x": 1}, 1)) == 0
    assert ("sub success", {"x": 1}) in log and ("success", "a") not in log

    inst = teacher(goal("a", success=True, termination=True))

    async def stop(transformed_sensors, action):
        log.append(("own termination", action))
        return "stop"

    inst.compute_termination = stop
    log.clear()
    assert run(inst.is_compute_done({}, 7)) == "stop"
    assert log == [("success", "a"), ("own termination", 7)]

    with pytest.raises(TypeError, match="transformed_sensors"):
        run(teacher(goal("a", success=True)).is_compute_done(None, 1))


def test_defaults(log):
    t = SkillTeacherJson()
    assert (t.guidance, t.goals, t.constraints) == ({}, [], [])
    assert (t.action_space, t.sensor_space, t.scenario) == (None, None, None)
    assert run(t.filtered_sensor_space()) == []
    assert t.to_json() == {"guidance": {}, "goals": [], "constraints": []}
    assert str(t) == repr(t) == "Teacher: SkillTeacherJson"
    assert log == []


def test_omitted_defaults_are_not_shared(log):
    one, two = SkillTeacherJson(), SkillTeacherJson()
    one.constraints.append({"max": 1})
    one.guidance["hint"] = 1
    assert two.constraints == [] and two.guidance == {}
    assert SkillTeacherJson().constraints == []
    given = {"g": 1}
    assert SkillTeacherJson(guidance=given).guidance is given


def test_pass_through_operations(log):
    t = SkillTeacherJson()
    sensors, action = object(), object()
    assert run(t.transform_sensors(sensors, action)) is sensors
    assert run(t.transform_sensors(None, action)) is None
    assert run(t.transform_action({}, action)) is action
    assert run(t.compute_action_mask({}, action)) is None


@pytest.mark.parametrize("name, extra", [
    ("compute_reward", (0.0,)), ("compute_action_mask", ()), ("compute_success_criteria", ()),
    ("compute_termination", ()), ("transform_action", ()),
])
def test_sensor_dictionary_rule(log, name, extra):
    t = SkillTeacherJson()
    check_refuses_sensors(lambda ts: getattr(t, name)(ts, 1, *extra))


@pytest.mark.parametrize("kwargs, name, expected", [
    ({"guidance": []}, "guidance", "dict"),
    ({"guidance": OrderedDict()}, "guidance", "dict"),
    ({"goals": (goal("a"),)}, "goals", "list"),
    ({"constraints": {}}, "constraints", "list"),
])
def test_constructor_refusals(log, kwargs, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        SkillTeacherJson(**kwargs)
    assert log == []


def test_constructor_extras_and_sensor_names(log):
    names = ["a", "b"]
    t = SkillTeacherJson({}, [], [], "extra", 5, filtered_sensor_space=names, other=1)
    assert run(t.filtered_sensor_space()) is names
    odd = SkillTeacherJson(filtered_sensor_space=("a",))
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        run(odd.filtered_sensor_space())
    assert run(SkillTeacherJson(filtered_sensor_space=None).filtered_sensor_space()) is None
    assert SkillTeacherJson(goals=None).goals == [] and log == []


def test_dispatcher_failure_propagates(monkeypatch):
    def boom(record):
        raise ValueError("bad goal")

    monkeypatch.setattr(goal_utils, "from_json", boom)
    with pytest.raises(ValueError, match="bad goal"):
        SkillTeacherJson(goals=[goal("a")])


def test_from_json(log):
    t = SkillTeacherJson.from_json({})
    assert (t.guidance, t.goals, t.constraints) == ({}, [], [])
    t = SkillTeacherJson.from_json({
        "guidance": None, "goals": [goal("a"), goal("b")], "constraints": [{"c": 1}],
        "filtered_sensor_space": ["a"], "ignored": 1})
    assert log == [("dispatch", "a"), ("dispatch", "b")]
    assert [g.record["sensor_name"] for g in t.goals] == ["a", "b"]
    assert t.guidance is None and t.constraints == [{"c": 1}]
    assert run(t.filtered_sensor_space()) == ["a"]
    assert SkillTeacherJson.from_json({"goals": None}).goals == []
    with pytest.raises(TypeError, match="^Argument 'data' has incorrect type"):
        SkillTeacherJson.from_json(OrderedDict())


def test_to_json(log):
    t = SkillTeacherJson(guidance=None, goals=[goal("speed")], constraints=[{"c": 1}],
                         filtered_sensor_space=["speed"])
    record = t.to_json()
    assert list(record) == ["guidance", "goals", "constraints"]
    assert record["guidance"] is None and record["constraints"] == [{"c": 1}]
    assert record["goals"][0]["type"] == "MaximizeGoal"
    assert record["goals"][0]["sensor_name"] == "speed"
    with pytest.raises(pydantic.ValidationError):
        SkillTeacherJson(constraints=[1]).to_json()


def test_class_shape():
    assert issubclass(SkillTeacherJson, SkillTeacher)
    assert not inspect.isabstract(SkillTeacherJson)
    assert inspect.iscoroutinefunction(SkillTeacherJson.compute_reward)
    assert list(inspect.signature(SkillTeacherJson).parameters) == [
        "guidance", "goals", "constraints", "args", "kwargs"]
