import sys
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


@pytest.mark.parametrize("record", [{"type": "Nope"}, {}, {"type": None}, {"type": ["x"]}, 5])
def test_unknown_type(record):
    with pytest.raises(ValueError, match="Unknown goal type"):
        from_json(record)
