import sys
from collections import OrderedDict
import types

import pytest

from tarvo_core.agent.skill.goals.utils import from_json

KINDS = [
    ("AvoidGoal", "shunaim"), ("ApproachGoal", "nearaim"), ("MaintainGoal", "holdaim"),
    ("MaximizeGoal", "raiseaim"), ("MinimizeGoal", "loweraim"),
    ("CoordinatedGoal", "blendedaim"),
]


@pytest.mark.parametrize("kind, module", KINDS)
def test_dispatch_by_type(monkeypatch, kind, module):
    stub = types.ModuleType(module)
    stub_cls = type(kind, (), {"from_json": staticmethod(lambda record: ("built", record))})
    setattr(stub, kind, stub_cls)
    monkeypatch.setitem(sys.modules, f"tarvo_core.agent.skill.goals.{module}", stub)
    record = {"type": kind, "sensor_name": "x"}
    assert from_json(record) == ("built", record)


@pytest.mark.parametrize("record, text", [
    ({"type": "Nope"}, "Unknown goal type: 'Nope'"), ({"type": None}, "Unknown goal type: None"),
    ({"type": ["x"]}, "Unknown goal type: ['x']"), ({}, "The goal record has no 'type'")])
def test_unknown_or_missing_type(record, text):
    with pytest.raises(ValueError) as err:
        from_json(record)
    assert str(err.value) == text


@pytest.mark.parametrize("record", [5, None, OrderedDict(type="ApproachGoal")])
def test_only_plain_dicts(record):
    with pytest.raises(TypeError) as err:
        from_json(record)
    assert str(err.value).startswith("Argument 'json_data' has incorrect type (expected dict, got ")


def test_builds_the_real_kinds():
    goal = from_json({"type": "ApproachGoal", "sensor_name": "s", "target": 1})
    assert type(goal).__name__ == "ApproachGoal" and goal.sensor_name == "s"
