"""abilitybundle: SkillGroup naming, initialisation order, documents and type checks."""
import json
import re

import pytest

from tarvo_core.agent.skill.abilitybundle import SkillGroup
from tarvo_core.agent.skill.skill import Skill

from skillkinds import Controller, Teacher

NEEDS_TWO = "SkillGroup needs at least 2 skills"


class Recorded(Skill):
    """A skill that records its init calls into a shared list."""

    def __init__(self, name, log, fail=False):
        super().__init__(name, Teacher)
        self.log, self.fail = log, fail

    async def init(self):
        self.log.append(self.get_name())
        if self.fail:
            raise RuntimeError("boom")


def test_construction_slots_and_name():
    a, b = Skill("a", Teacher), Skill("b", Controller)
    g = SkillGroup(a, b)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", g.id)
    assert g.get_first_skill() is a and g.get_second_skill() is b
    assert g.get_skills() == [a, b] and g.to_list() == [a, b]
    assert g.get_skills() is not g.get_skills()
    assert g.get_name() == str(g) == repr(g) == "sg-[a,b]"
    assert SkillGroup(second_skill=b).get_skills() == [None, b]
    with SkillGroup() as empty:
        empty.set_first_skill(a)
        empty.set_second_skill(b)
    assert empty.get_name() == "sg-[a,b]"
    a.set_name(7)
    assert g.get_name() == "sg-[7,b]"


@pytest.mark.parametrize("first,second", [(None, None), ("a", None), (None, "b")])
async def test_half_filled_group_refuses_name_and_init(first, second):
    log = []
    g = SkillGroup(first and Recorded(first, log), second and Recorded(second, log))
    for call in (g.get_name, g.__str__):
        with pytest.raises(Exception, match=re.escape(NEEDS_TWO)):
            call()
    with pytest.raises(Exception, match=re.escape(NEEDS_TWO)):
        await g.init()
    assert log == []


async def test_init_order_and_failure():
    log = []
    await SkillGroup(Recorded("a", log), Recorded("b", log)).init()
    assert log == ["a", "b"]
    log.clear()
    with pytest.raises(RuntimeError, match="boom"):
        await SkillGroup(Recorded("a", log, fail=True), Recorded("b", log)).init()
    assert log == ["a"]


def test_document_round_trip_through_json_text():
    g = SkillGroup(Skill("a", Teacher, fc_layers=[8]), Skill("b", Controller))
    doc = json.loads(json.dumps(g.to_json()))
    assert [d["name"] for d in doc] == ["a", "b"]
    back = SkillGroup.from_json(doc + [{"anything": 1}])
    assert back.id != g.id and back.get_name() == "sg-[a,b]"
    assert back.get_first_skill().abilitysetup.model.fc_layers == [8]
    assert back.get_second_skill().is_controller()


class ListSub(list):
    pass


@pytest.mark.parametrize("data", [None, (), {}, ListSub([1, 2])])
def test_from_json_takes_exactly_a_list(data):
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected list"):
        SkillGroup.from_json(data)


def test_from_json_needs_two_entries():
    with pytest.raises(Exception, match="SkillGroup Json needs at least 2 skills"):
        SkillGroup.from_json([{}])


def test_to_json_with_an_unset_slot_fails():
    with pytest.raises(AttributeError):
        SkillGroup(Skill("a", Teacher)).to_json()
