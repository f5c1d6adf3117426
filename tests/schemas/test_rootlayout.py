import json
import typing

import pydantic
import pytest

from tarvo_core.schemas.rootlayout import BaseSchema, SchemaT


class Reading(BaseSchema):
    name: str
    value: float = 0.0
    tags: typing.List[str] = []
    note: typing.Optional[str] = None


def test_base_is_a_plain_record_with_no_fields():
    assert issubclass(BaseSchema, pydantic.BaseModel)
    assert BaseSchema.model_fields == {}
    assert SchemaT.__bound__ is BaseSchema
    assert list(Reading.model_fields) == ["name", "value", "tags", "note"]


@pytest.mark.parametrize("kwargs, spaces", [({}, 2), ({"indent": 4}, 4), ({"indent": 3.7}, 3)])
def test_to_json_writes_every_field_indented(kwargs, spaces):
    text = Reading(name="speed").to_json(**kwargs)
    assert text.splitlines()[1] == " " * spaces + '"name": "speed",'
    assert json.loads(text) == {"name": "speed", "value": 0.0, "tags": [], "note": None}


@pytest.mark.parametrize("call, message", [
    (lambda r: r.to_json(indent="4"), "Argument 'indent' has incorrect type (expected int, got str)"),
    (lambda r: r.to_json(4), "to_json() takes 1 positional argument but 2 were given"),
])
def test_to_json_refuses_bad_arguments(call, message):
    with pytest.raises(TypeError) as err:
        call(Reading(name="x"))
    assert message in str(err.value)


def test_from_json_reads_text_and_mappings_as_the_called_type():
    rec = Reading(name="speed", value=2.5, tags=["a"])
    back = BaseSchema.from_json.__func__(Reading, rec.to_json())
    assert type(back) is Reading and back == rec
    assert Reading.from_json(data={"name": "speed", "value": 2.5, "tags": ["a"], "extra": 1}) == rec
    assert Reading.from_json(rec) is rec


@pytest.mark.parametrize("data", ['{"value": 1}', "{not json", b'{"name": "x"}', {"name": None}])
def test_from_json_failures_are_validation_errors(data):
    with pytest.raises(pydantic.ValidationError):
        Reading.from_json(data)
