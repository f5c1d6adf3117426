"""abilitycohort: SkillPopulation construction checks, member names, forwarding, documents."""
import json
import pickle

import pytest
from gymnasium import spaces as gym

import tarvo_core.agent.skill as skill_pkg
from tarvo_core import spaces
from tarvo_core.agent.skill.abilityorchestra.abilitycohort import SkillPopulation
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config import abilitysetup as sc

from skillkinds import Controller, Teacher, events  # noqa: F401

SUBCLASS = "Note that this module is deliberately stricter"


class StrSub(str):
    pass


def test_package_reexport():
    assert skill_pkg.SkillPopulation is SkillPopulation


@pytest.mark.parametrize("amount,stored,names", [
    (2, 2, ["p-1", "p-2"]), (2.9, 2, ["p-1", "p-2"]), (True, 1, ["p-1"]), (0, 0, []),
    (-3, -3, []),
])
def test_amount_and_member_names(amount, stored, names, events):
    p = SkillPopulation("p", Teacher, amount)
    assert p.amount == stored and type(p.get_amount()) is int
    assert p.get_skill_names() == names
    assert p.id.startswith("skill-") and len(p.id) == 42
    assert events == [("abilityorchestra_created", {"id": p.id, "name": "p", "amount": stored})]


@pytest.mark.parametrize("kwargs,message", [
    ({"name": "p", "amount": "3"}, "Argument 'amount' has incorrect type (expected int, got str)"),
    ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ({"name": StrSub("p")}, SUBCLASS),
])
def test_argument_checks(kwargs, message, events):
    with pytest.raises(TypeError) as e:
        SkillPopulation(impl_cls=Teacher, **kwargs)
    assert message in str(e.value)
    assert events == []


def test_held_skill_and_forwarding():
    ready = Skill("other", Controller)
    p = SkillPopulation("team", ready, amount=2)
    assert p.get_skill() is ready and ready.get_name() == "other" and p.get_name() == "team"
    assert p.is_teacher() is True and p.is_controller() is False
    assert p.has_custom_sensor_space() is False and p.has_custom_action_space() is False
    assert p.get_impl_cls() is Controller
    p.set_action_space(gym.Discrete(3))
    assert isinstance(p.get_action_space(), spaces.Discrete) and p.get_action_space().n == 3
    p.set_sim_sensor_space(gym.Discrete(4))
    assert p.get_sim_sensor_space().n == 4
    p.skill = Skill("t", Teacher)
    p.set_checkpoint_uri("/tmp/ckpt")
    assert p.get_checkpoint_uri() == p.skill.get_checkpoint_uri() is not None
    with pytest.raises(TypeError, match="Argument 'checkpoint_uri' has incorrect type"):
        p.set_checkpoint_uri(None)
    p.name = "crew"
    assert str(p) == "Coordinated Skill crew" and p.get_skill_names() == ["crew-1", "crew-2"]
    p.name = 5
    with pytest.raises(TypeError, match="Expected str, got int"):
        p.get_name()
    p.amount = "x"
    with pytest.raises(TypeError, match="Expected int, got str"):
        p.get_amount()


def test_built_skill_and_unknown_class():
    p = SkillPopulation("p", Teacher)
    assert isinstance(p.get_skill(), Skill) and p.get_skill().get_name() == "p"
    with pytest.raises(Exception, match="Could not infer the skill type"):
        SkillPopulation("p", int)


async def test_init_from_record_and_without_skill():
    p = SkillPopulation("p", Teacher)
    p.skill = sc.SkillSchema.model_validate(Skill("inner", Teacher).to_json())
    await p.init()
    assert isinstance(p.skill, Skill) and p.skill.get_name() == "inner"
    assert p.skill._is_initialized is True
    p.skill = None
    with pytest.raises(Exception, match="A population requires a skill impl"):
        await p.init()


def test_document_round_trip_and_load_from_dir(tmp_path, events):
    p = SkillPopulation("p", Skill("s", Teacher, fc_layers=[16]), 3)
    rec = p.to_json()
    assert isinstance(rec, sc.SkillPopulationSchema) and isinstance(rec.skill, sc.SkillSchema)
    (tmp_path / "coordinated_population.json").write_text(json.dumps(rec.model_dump()))
    for directory in (str(tmp_path), str(tmp_path) + "/"):
        back = SkillPopulation.load_from_dir(directory)
        assert (back.get_name(), back.get_amount()) == ("p", 3) and back.id != p.id
        assert back.get_skill().abilitysetup.model.fc_layers == [16]
    with pytest.raises(FileNotFoundError):
        SkillPopulation.load_from_dir(str(tmp_path / "none"))
    with pytest.raises(TypeError, match="Argument 'directory'"):
        SkillPopulation.load_from_dir(tmp_path)


def test_pickle_and_context_manager(events):
    p = SkillPopulation("p", Teacher, 2)
    events.clear()
    q = pickle.loads(pickle.dumps(p))
    assert (q.id, q.name, q.amount, q.get_skill().get_name()) == (p.id, "p", 2, "p")
    assert events == []
    with pytest.raises(KeyError):
        with p as entered:
            assert entered is p
            raise KeyError("x")
