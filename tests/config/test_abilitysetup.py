"""abilitysetup: skill option records and description records (member orders, fresh defaults,
scenario reading, kinds, choice of the options record and of the coordinated list elements)."""
import pydantic
import pytest

import tarvo_core.config as config_pkg
from tarvo_core.agent.scenario.scenario import ScenarioSchema
from tarvo_core.config import abilitysetup as sc
from tarvo_core.config import runbook as rb
from tarvo_core.config.abilitykind import SelectorOrderType, SelectorRepeatType, SkillDirector

SHARED = ["remote_address", "impl_cls", "impl_cls_data"]


@pytest.mark.parametrize("cls, fields", [
    (sc.SkillControllerOptions, ["model_io", "remote_address", "impl_cls", "impl_cls_data",
                                 "scenarios", "scenarios_current_idx"]),
    (sc.SkillDRLOptions, SHARED + ["learning", "resources", "model", "model_io", "scenarios",
                                   "scenarios_current_idx", "use_image_nn"]),
    (sc.SkillSelectorOptions, SHARED + ["order_type", "repeat_type", "learning", "resources",
                                        "model", "model_io", "scenarios",
                                        "scenarios_current_idx", "children"]),
    (sc.SkillCoordinatedOptions, SHARED + ["learning", "resources", "skills", "scenarios",
                                           "model", "model_io", "scenarios_current_idx"]),
    (sc.SkillSchema, ["name", "type", "config"]),
    (sc.SkillSelectorSchema, ["name", "type", "config"]),
    (sc.SkillCoordinatedSchema, ["name", "type", "config"]),
    (sc.SkillPopulationSchema, ["name", "skill", "amount"]),
])
def test_member_order(cls, fields):
    assert list(cls().model_dump()) == fields


def test_defaults():
    ctl = sc.SkillControllerOptions().model_dump()
    assert (ctl["remote_address"], ctl["impl_cls"], ctl["scenarios"],
            ctl["scenarios_current_idx"]) == (None, None, [], 0)
    drl = sc.SkillDRLOptions()
    assert (drl.use_image_nn, drl.scenarios_current_idx, drl.impl_cls_data.goals) == (False, 0, [])
    assert drl.learning == rb.LearningConfig() and drl.model == rb.ModelConfig()
    assert drl.resources == rb.ResourcesConfig() and drl.model_io == rb.ModelIOConfig()
    sel = sc.SkillSelectorOptions()
    assert (sel.order_type, sel.repeat_type, sel.children) == \
        (SelectorOrderType.FIXED, SelectorRepeatType.ONCE, [])
    assert sel.model_dump(mode="json")["order_type"] == "fixed"
    assert sc.SkillSelectorOptions.__doc__.startswith("@public\n")
    assert (sc.SkillPopulationSchema().name, sc.SkillPopulationSchema().skill,
            sc.SkillPopulationSchema().amount) == ("", None, 1)
    assert sc.SkillCoordinatedOptions().skills == []


@pytest.mark.parametrize("cls", [sc.SkillDRLOptions, sc.SkillSelectorOptions,
                                 sc.SkillCoordinatedOptions, sc.SkillControllerOptions])
def test_defaults_are_fresh(cls):
    a, b = cls(), cls()
    a.scenarios.append(ScenarioSchema())
    a.impl_cls_data.goals.append("x")
    assert b.scenarios == [] and b.impl_cls_data.goals == []
    if hasattr(a, "learning"):
        a.learning.train_batch_size = 1
        assert b.learning.train_batch_size == 4000 and a.learning is not b.learning


def test_scenarios_read_through_build():
    one = sc.SkillDRLOptions(scenarios={"x": 1})
    assert len(one.scenarios) == 1 and isinstance(one.scenarios[0], ScenarioSchema)
    record = ScenarioSchema(y=2)
    kept = sc.SkillControllerOptions.model_validate({"scenarios": [record, {"z": 3}]})
    assert kept.scenarios[0] is record and kept.scenarios[1].model_dump() == \
        {"flow_ids": None, "z": 3}
    for bad in (None, [None]):
        with pytest.raises(TypeError):
            sc.SkillDRLOptions(scenarios=bad)


def test_index_none_only_outside_learning_options():
    for cls in (sc.SkillControllerOptions, sc.SkillSelectorOptions, sc.SkillCoordinatedOptions):
        assert cls(scenarios_current_idx=None).scenarios_current_idx is None
    with pytest.raises(pydantic.ValidationError, match="scenarios_current_idx"):
        sc.SkillDRLOptions(scenarios_current_idx=None)


def test_named_values_only():
    for cls in (sc.SkillSelectorOptions, sc.SkillCoordinatedOptions):
        with pytest.raises(TypeError):
            cls({"children": ["a"]})
        assert cls(remote_address="http://x").remote_address == "http://x"
    assert sc.SkillSelectorOptions(children=["a"]).children == ["a"]


def test_schema_kinds_and_options_by_kind():
    doc = {"name": "n", "type": "SkillTeacherGoal", "config": {"model_io": {}}, "extra": 1}
    s = sc.SkillSchema.model_validate(doc)
    assert s.type is SkillDirector.TEACHER_GOAL and isinstance(s.config, sc.SkillDRLOptions)
    assert "extra" not in s.model_dump()
    ctl = sc.SkillSchema.model_validate({"type": "SkillController", "config": {"model_io": {}}})
    assert isinstance(ctl.config, sc.SkillControllerOptions)
    assert doc["config"] == {"model_io": {}}
    with pytest.raises(pydantic.ValidationError, match="type"):
        sc.SkillSchema.model_validate({"type": "SkillWizard"})
    assert sc.SkillSchema(name="a").to_json(indent=0).startswith('{\n"name": "a"')


def test_coordinated_skills_read_by_their_members():
    pops = sc.SkillCoordinatedOptions.model_validate(
        {"skills": [{"name": "p", "amount": 2, "skill": {"name": "s", "type": "SkillTeacher"}}]})
    assert isinstance(pops.skills[0], sc.SkillPopulationSchema)
    assert isinstance(pops.skills[0].skill, sc.SkillSchema) and pops.skills[0].amount == 2
    sets = sc.SkillCoordinatedOptions(skills=[{"name": "a", "type": "SkillController"}])
    assert isinstance(sets.skills[0], sc.SkillSchema)
    assert sc.SkillCoordinatedSchema.model_validate(
        {"type": "SkillCoordinatedSet", "config": {"skills": []}}).config.skills == []
    with pytest.raises(pydantic.ValidationError):
        sc.SkillCoordinatedOptions(skills=[{"name": "a"}, {"name": "p", "amount": 1}])


def test_package_reexports():
    for name in ("SkillDRLOptions", "SkillSchema", "SKILLS_SET", "SkillCoordinatedSchema"):
        assert getattr(config_pkg, name) is getattr(sc, name)
    for name in ("LearningConfig", "ModelConfig", "ResourcesConfig", "ModelIOConfig"):
        assert getattr(config_pkg, name) is getattr(rb, name)
    with pytest.raises(AttributeError):
        config_pkg.NoSuchRecord  # noqa: B018
