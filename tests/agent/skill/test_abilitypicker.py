"""abilitypicker: SkillSelector construction, keyword options, children, spaces and documents."""
import json
import pickle

import pytest
from gymnasium import spaces as gym

from tarvo_core import spaces
from tarvo_core.agent.skill.abilitypicker import SkillSelector
from tarvo_core.agent.skill.abilitytutortext import SkillTeacherJson
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config import abilitysetup as sc
from tarvo_core.config.abilitykind import SelectorOrderType as Order
from tarvo_core.config.abilitykind import SelectorRepeatType as Repeat
from tarvo_core.config.abilitykind import SkillDirector as K

from skillkinds import Controller, Teacher, events  # noqa: F401

NO_CHILD = "A selector skill requires atleast 1 child to be added"


class Unpicklable(Teacher):
    lock = __import__("threading").Lock()


def test_construction_with_teacher_sends_class_names_only(events):
    s = SkillSelector("nav", Unpicklable)
    assert s.config.type == K.SELECTOR and isinstance(s.abilitysetup, sc.SkillSelectorOptions)
    assert s.abilitysetup is s.config.config and s.get_config() is s.config
    assert s.id.startswith("skill-selector-") and len(s.id) == 51
    assert (s.is_fixed_order(), s.is_repeat(), s.get_children()) == (True, False, [])
    assert s.init_params is None and s.deps is None and s.is_controller() is False
    assert str(s) == "SkillSelectorOrder (order: SelectorOrderType.FIXED): (nav)"
    assert events == [("selector_kill_created", {
        "id": s.id, "skill_name": "nav",
        "impl_cls": {"cls_name": "Unpicklable", "cls_module": Unpicklable.__module__}})]


@pytest.mark.parametrize("impl,kind,learns", [(Teacher, K.SELECTOR, True),
                                              (Controller, K.SELECTOR_CONTROLLER, False)])
def test_keyword_options_by_kind(impl, kind, learns):
    s = SkillSelector("s", impl, train_batch_size=7, training_cycles=3, fc_layers=[4],
                      custom_action_space=gym.Discrete(9), children=["a", "b"],
                      needs_warmup=1, fixed_order=False, repeat=True, scenarios=[1])
    o = s.abilitysetup
    assert s.config.type == kind and s.is_controller() is (not learns)
    assert (o.learning.train_batch_size == 7) is learns
    assert (o.learning.training_cycles == 3) is learns
    assert (o.model.fc_layers == [4]) is learns
    assert o.model_io.custom_action_space is learns
    assert s.get_children() == ["a", "b"] and s.needs_warmup() is s.get_needs_warmup() is True
    assert (s.is_fixed_order(), s.is_repeat()) == (False, True)
    assert o.scenarios == []
    s.process_kwargs(repeat=None, fixed_order=1)
    assert (o.repeat_type, o.order_type) == (Repeat.ONCE, Order.FIXED)


def test_kind_probe_errors_and_given_kind():
    with pytest.raises(Exception, match="Unknown implementation class"):
        SkillSelector("s", int)
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        SkillSelector(None, Teacher)

    def never():
        raise AssertionError("probed")

    s = SkillSelector("s", never, {"type": "SkillSelectorGoal", "config": {}})
    assert s.config.type == K.SELECTOR_GOAL
    bare = SkillSelector("s", never, {"type": "SkillSelector"})
    assert bare.abilitysetup is None
    for call in (bare.get_children, bare.is_repeat, lambda: bare.process_kwargs(children=[])):
        with pytest.raises(Exception, match="has no options record"):
            call()


def test_record_without_kind_is_completed_in_place():
    rec = sc.SkillSelectorSchema(name="x")
    s = SkillSelector("nav", Teacher, rec)
    assert s.config is rec and rec.type == K.SELECTOR and rec.name == "nav"
    assert isinstance(rec.config, sc.SkillSelectorOptions)


async def test_children_space_and_init():
    s = SkillSelector("s", Controller)
    with pytest.raises(Exception, match=NO_CHILD):
        await s.init()
    assert s._is_initialized is None
    child = Skill("c1", Teacher)
    given = [child, "c2"]
    s.set_children(given)
    given.append("x")
    assert s.get_children() == [child, "c2"]
    s.get_children().append("c3")
    assert s.get_action_space() == spaces.Discrete(3)
    s.add_child(SkillSelector("c4", Teacher))
    s.add_child("c5")
    assert s.get_children()[3:] == ["c4", "c5"]
    space = s.get_action_space()
    assert isinstance(space, spaces.Discrete) and space.n == 5 and space is not s.get_action_space()
    with pytest.raises(TypeError, match="Argument 'children' has incorrect type"):
        s.set_children(("a",))
    await s.init()
    assert s._is_initialized is True


def test_warmup_context_manager_and_pickle(events):
    s = SkillSelector("s", Teacher, children=["a"])
    for value, stored in ((1, True), (None, False)):
        s.set_needs_warmup(value)
        assert s.needs_warmup() is stored
    with s as other:
        assert other is not s and other.id != s.id
        assert other.get_children() is s.get_children()
        other.add_child("b")
    assert s.get_children() == ["a", "b"] and len(events) == 2
    back = pickle.loads(pickle.dumps(s))
    assert back.id == s.id and back.get_children() == ["a", "b"]


@pytest.mark.parametrize("impl,kind", [(Teacher, K.SELECTOR), (Controller, K.SELECTOR_CONTROLLER)])
def test_document_round_trip_through_file(tmp_path, impl, kind):
    s = SkillSelector("nav", impl, children=["a", "b"], fixed_order=False, repeat=True,
                      fc_layers=[5])
    s.set_sim_sensor_space(gym.Discrete(2))
    doc = s.to_json()
    assert doc["type"] == kind and doc["config"]["remote_address"] is None
    assert set(doc["config"]["impl_cls"]) == {"cls_module", "cls_name", "cls_src", "cls_deps"}
    (tmp_path / "skill.json").write_text(json.dumps(doc))
    before = json.loads((tmp_path / "skill.json").read_text())
    back = SkillSelector.load_from_dir(str(tmp_path) + "/")
    assert (back.get_name(), back.config.type, back.get_children()) == ("nav", kind, ["a", "b"])
    assert (back.is_fixed_order(), back.is_repeat()) == (False, True)
    assert back.impl_cls.__name__ == impl.__name__
    assert back.abilitysetup.model == s.abilitysetup.model
    assert back.get_sim_sensor_space() == spaces.Discrete(2)
    again = SkillSelector.from_json(before)
    assert again.get_children() == ["a", "b"] and before == json.loads(json.dumps(doc))
    with pytest.raises(FileNotFoundError):
        SkillSelector.load_from_dir(str(tmp_path / "none"))


@pytest.mark.parametrize("config,impl", [
    ({"remote_address": "http://h:1", "impl_cls": None}, None),
    ({"impl_cls": "https://h/impl"}, "https://h/impl"),
])
def test_document_remote_and_https(config, impl):
    s = SkillSelector.from_json({"name": "r", "type": "SkillSelector",
                                 "config": dict(config, children=["a"])})
    assert s.impl_cls == impl and s.get_children() == ["a"]
    doc = s.to_json()
    assert (doc["config"]["remote_address"], doc["config"]["impl_cls"]) == (
        config.get("remote_address"), impl)


def test_goal_document_and_errors():
    s = SkillSelector.from_json({"name": "g", "type": "SkillSelectorGoal"})
    assert s.impl_cls is SkillTeacherJson and s.config.type == K.SELECTOR_GOAL
    with pytest.raises(Exception, match=r"unsupported type: '\{\}'"):
        SkillSelector.from_json({})
    with pytest.raises(AttributeError):
        SkillSelector.from_json("text")


def test_children_by_reference():
    s = SkillSelector("s", Teacher, children=["a", Skill("b", Teacher),
                                                SkillSelector("c", Teacher)])
    held = s.get_children()
    with pytest.raises(Exception):
        s.to_json()
    s.make_children_by_reference()
    assert s.get_children() == ["a", "b", "c"] and isinstance(held[1], Skill)
    s.make_children_by_reference()
    assert s.to_json()["config"]["children"] == ["a", "b", "c"]
