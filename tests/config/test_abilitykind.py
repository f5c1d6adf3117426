import json
import pickle

import pydantic
import pytest

from tarvo_core.config.abilitykind import (SelectorOrderType, SelectorRepeatType, SkillDirector,
                                           SkillSelectorConfig)


def test_members_in_order_and_values():
    assert [(m.name, m.value) for m in SelectorOrderType] == [("FIXED", "fixed"), ("VARIABLE", "variable")]
    assert [m.value for m in SelectorRepeatType] == ["repeat", "once"]
    assert [m.value for m in SkillDirector] == [
        "SkillTeacher", "SkillTeacherGoal", "SkillController", "SkillSelector", "SkillSelectorGoal",
        "SkillSelectorController", "SkillCoordinatedSet", "SkillCoordinatedPopulation"]


def test_members_are_strings():
    assert SelectorOrderType.FIXED == "fixed"
    assert SkillDirector.TEACHER == "SkillTeacher"
    assert isinstance(SkillDirector.TEACHER, str)
    assert {"SkillTeacher": 1}[SkillDirector.TEACHER] == 1
    assert json.dumps({"k": SkillDirector.SELECTOR}) == '{"k": "SkillSelector"}'
    assert SkillDirector("SkillController") is SkillDirector.CONTROLLER
    assert SkillDirector["CONTROLLER"] is SkillDirector.CONTROLLER
    assert pickle.loads(pickle.dumps(SkillDirector.SELECTOR)) is SkillDirector.SELECTOR


@pytest.mark.parametrize("text", ["fixed ", "FIXED", "Fixed", ""])
def test_no_fallback_member(text):
    with pytest.raises(ValueError):
        SelectorOrderType(text)


def test_record_field_reads_and_writes_text():
    class R(pydantic.BaseModel):
        kind: SkillDirector

    r = R(kind="SkillSelectorGoal")
    assert r.kind is SkillDirector.SELECTOR_GOAL
    assert r.model_dump_json() == '{"kind":"SkillSelectorGoal"}'


def test_selector_config_keeps_what_it_is_given():
    c = SkillSelectorConfig(SelectorOrderType.FIXED, repeat_type="once")
    assert c.order_type is SelectorOrderType.FIXED and c.repeat_type == "once"
    assert list(vars(c)) == ["repeat_type", "order_type"]
    for bad in [(), ("a",), ("a", "b", "c")]:
        with pytest.raises(TypeError):
            SkillSelectorConfig(*bad)
    with pytest.raises(TypeError):
        SkillSelectorConfig("a", "b", other=1)
