import copy
import re
from collections import OrderedDict

import numpy as np
import pydantic
import pytest

import tarvo_core.agent.scenario as package
from tarvo_core.agent.scenario.scenario import FLOW_ID_KEY, Scenario, ScenarioSchema
from tarvo_core.agent.scenario.setupknob import ScenarioVariable, TarvoBox
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.schemas.rootlayout import BaseSchema
from tarvo_core.spaces import Box

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SUBCLASS_NOTE = ". Note that this module is deliberately stricter"


def test_package_exports_on_first_access():
    assert package.Scenario is Scenario
    assert package.ScenarioSchema is ScenarioSchema
    assert package.ScenarioVariable is ScenarioVariable
    assert {"Scenario", "ScenarioSchema", "ScenarioVariable"} <= set(dir(package))
    with pytest.raises(AttributeError):
        package.Nothing


def test_construction():
    d = {"flow_ids": ["a", "b"], "speed": [0, 5], Sensor("x"): 3}
    s = Scenario(d, "name", "desc")
    assert d == {"speed": [0, 5], next(k for k in d if isinstance(k, Sensor)): 3}
    assert UUID4.match(s.id) and s.id != Scenario({}).id
    assert (s.name, s.description) == ("name", "desc")
    assert list(s.state) == ["speed", "x"]
    assert all(type(v) is ScenarioVariable for v in s.state.values())
    ids = s.get_flow_ids()
    assert ids == ["a", "b"]
    ids.append("c")
    assert s.get_flow_ids() == ["a", "b", "c"]
    assert FLOW_ID_KEY == "flow_ids"


def test_empty_scenario():
    s = Scenario({})
    assert (s.state, s.flow_ids, s.sample(), s.to_json()) == ({}, [], {}, {})
    assert (s.name, s.description) == ("", "")


@pytest.mark.parametrize("value", [["x"], None, 5, "x"])
def test_refuses_non_dicts(value):
    with pytest.raises(Exception, match="^Scenario must be initialized with a dictionary$"):
        Scenario(value)


def test_dict_subclass_loses_flow_ids_then_is_refused():
    d = OrderedDict(flow_ids=["a"], x=1)
    with pytest.raises(TypeError) as err:
        Scenario(d)
    assert str(err.value).startswith(
        "Argument 'initial_state' has incorrect type (expected dict, got collections.OrderedDict)"
        + SUBCLASS_NOTE)
    assert list(d) == ["x"]


@pytest.mark.parametrize("call, name, expected", [
    (lambda: Scenario({})._map_variables(None), "initial_state", "dict"),
    (lambda: Scenario.from_json(OrderedDict()), "data", "dict"),
    (lambda: ScenarioSchema.from_json([]), "data", "dict"),
    (lambda: Scenario.from_proto("x"), "proto_str", "bytes"),
])
def test_exact_argument_types(call, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        call()


def test_map_variables_keeps_earlier_entries_and_later_names_win():
    s = Scenario({Sensor("x"): 1, "y": 2})
    s._map_variables({"x": 5, "z": [0, 1]})
    assert list(s.state) == ["x", "y", "z"] and s.state["x"].value == 5


def test_sample_and_items():
    np.random.seed(0)
    s = Scenario({"a": [0, 1], "b": ["x", "y"], "c": 7})
    s.state[FLOW_ID_KEY] = ScenarioVariable(1)
    one, two = s.sample(), s.items()
    assert one is not two and list(one) == ["a", "b", "c"]
    assert 0 <= one["a"] < 1 and one["b"] in ("x", "y") and one["c"] == 7


def test_sample_uses_overridden_variables():
    class Fixed(ScenarioVariable):
        def sample(self):
            return "fixed"

    s = Scenario({"a": [0, 1]})
    s.state["b"] = Fixed(1)
    assert s.sample()["b"] == "fixed"


def test_convert_to_constant():
    s = Scenario({"a": [0, 1], "b": [1, 2, 3], "c": 7})
    s.convert_to_constant()
    assert all(v.space is None for v in s.state.values())
    assert s.sample() == s.sample()
    assert {v["type"] for v in s.to_json().values()} == {"is_equal"}


def test_json_form():
    s = Scenario({"flow_ids": ["f"], "speed": [0, 5], "mode": ["a", "b"], "k": 1})
    js = s.to_json()
    assert js == {
        "flow_ids": ["f"],
        "speed": {"data": [0.0, 5.0], "type": "is_between"},
        "mode": {"data": ["a", "b"], "type": "is_element_of"},
        "k": {"data": 1, "type": "is_equal"},
    }
    assert list(js) == ["flow_ids", "speed", "mode", "k"]
    assert "flow_ids" not in Scenario({"k": 1}).to_json()

    back = Scenario.from_json(js)
    assert back.to_json() == js and back.id != s.id and back.name == ""


@pytest.mark.parametrize("flow_ids, expected", [
    (None, []),
    (["a"], ["a"]),
    # A decoded protobuf value carries a tuple.
    (("a", "b"), ["a", "b"]),
])
def test_from_json_flow_ids(flow_ids, expected):
    s = ScenarioSchema.from_json({"flow_ids": flow_ids, "x": 1})
    assert s.get_flow_ids() == expected and list(s.state) == ["x"]


def test_from_json_keeps_keys_as_given():
    s = Scenario.from_json({"x": {"type": "is_between", "data": [0, 1]}})
    assert type(s.state["x"].space) is TarvoBox


def test_get_flow_ids_refuses_other_types():
    s = Scenario({})
    s.flow_ids = ("a",)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        s.get_flow_ids()
    s.flow_ids = None
    assert s.get_flow_ids() is None


def test_to_json_failures():
    s = Scenario({1: 2})
    with pytest.raises(TypeError):
        s.to_json()
    with pytest.raises(pydantic.ValidationError):
        Scenario({"flow_ids": [1], "x": 1}).to_json()
    clash = Scenario({"flow_ids": ["a"]})
    clash.state["flow_ids"] = ScenarioVariable(1)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'flow_ids'"):
        clash.to_json()


def test_proto_round_trip():
    s = Scenario({"flow_ids": ["a", "b"], "speed": [0, 5], "mode": "fast"})
    msg = s.to_proto()
    decoded = Deserializer.deserialize(msg)
    assert decoded["flow_ids"] == ("a", "b")
    assert Serializer.serialize(s) == msg
    back = Scenario.from_proto(msg.SerializeToString())
    assert back.get_flow_ids() == ["a", "b"] and back.id != s.id
    assert back.to_json() == s.to_json()

    plain = Scenario({"k": 1}).to_proto()
    assert "flow_ids" not in Deserializer.deserialize(plain)
    assert Scenario.from_proto(plain.SerializeToString()).get_flow_ids() == []


def test_equality():
    a = Scenario({"x": 1, "y": [0, 1]})
    assert a == a
    assert a != Scenario.from_json(a.to_json())
    sub = Scenario({})
    sub.state["x"] = a.state["x"]
    # Both sides must hold the same names: a subset is not enough, either way.
    assert sub != a and a != sub
    same = Scenario({})
    same.state.update(a.state)
    assert same == a and a == same
    # Other types are not scenarios: no AttributeError, and the empty scenario is no wildcard.
    assert a != 1 and Scenario({}) != 1 and Scenario({}) != object()
    assert Scenario({}) == Scenario({})
    assert a.__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        hash(a)


def test_text_forms():
    s = Scenario({"x": 1})
    assert str(s) == f"Scenario: {s.state}"
    assert repr(s) == f"Scenario: {s.to_json()}"


def test_process_value():
    box = Scenario.process_value([3])
    assert isinstance(box, Box) and box.shape == (1,) and box.low[0] == box.high[0] == 3
    assert (Scenario.process_value([1, 2]).low[0], Scenario.process_value([1, 2]).high[0]) == (1, 2)
    assert Scenario.process_value([1, 2, 3]).high[0] == 1
    assert Scenario.process_value(2.5).low[0] == 2.5
    assert Scenario.process_value("abc") == "abc"
    for value in [(1, 2), {}, None]:
        assert Scenario.process_value(value) is None
    with pytest.raises(Exception, match="^Space declaration is backwards!"):
        Scenario.process_value([2, 1])
    with pytest.raises(IndexError):
        Scenario.process_value([])


def test_schema_record():
    assert issubclass(ScenarioSchema, BaseSchema)
    r = ScenarioSchema.from_scenario(Scenario({"flow_ids": ["f"], "x": 1}))
    assert r.model_dump() == {"flow_ids": ["f"], "x": {"data": 1, "type": "is_equal"}}
    # A record's own dump of a scenario without flow ids reads back.
    plain = ScenarioSchema.from_scenario(Scenario({"x": 1})).model_dump()
    assert plain["flow_ids"] is None and ScenarioSchema.from_json(plain).get_flow_ids() == []
    assert '"flow_ids": null' in ScenarioSchema.from_scenario(Scenario({"x": 1})).to_json()

    s = Scenario({"x": 1})
    s.state["odd"] = "not a variable"
    assert list(ScenarioSchema.from_scenario(s).model_dump()) == ["flow_ids", "x"]

    class Sub(ScenarioSchema):
        pass

    assert type(Sub.from_scenario(s)) is ScenarioSchema


def test_build():
    r = ScenarioSchema(x=1)
    assert [type(b) for b in ScenarioSchema.build({"x": 1})] == [ScenarioSchema]
    built = ScenarioSchema.build([r, {"y": 2}, [("z", 3)]])
    assert built[0] is r and built[1].model_dump()["y"] == 2 and built[2].model_dump()["z"] == 3
    with pytest.raises(TypeError):
        ScenarioSchema.build(None)
    with pytest.raises(TypeError):
        ScenarioSchema.build([None])
    with pytest.raises(TypeError):
        ScenarioSchema.build(Scenario({"x": 1}))
    with pytest.raises(pydantic.ValidationError):
        ScenarioSchema.build({"flow_ids": 5})


def test_build_as_before_validator():
    from typing import Annotated, List, Optional

    from pydantic import BaseModel, BeforeValidator

    class Options(BaseModel):
        scenarios: Annotated[Optional[List[ScenarioSchema]], BeforeValidator(ScenarioSchema.build)] = []

    opts = Options(scenarios={"x": {"data": 1, "type": "is_equal"}})
    assert Scenario.from_json(opts.scenarios[0].model_dump()).state["x"].value == 1


def test_public_docs():
    import tarvo_core.agent.scenario.scenario as mod

    assert mod.__doc__ == "@public"
    assert Scenario.__doc__.startswith("@public\n")
    assert copy.copy(Scenario({"x": 1})).state
