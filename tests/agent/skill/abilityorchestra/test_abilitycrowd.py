"""abilitycrowd: SkillCoordinatedPopulation construction, init, names, environment map, spaces."""
import json
import threading

import pytest
from gymnasium import spaces as gym

from tarvo_core import spaces
from tarvo_core.agent.skill.abilitymentor import SkillCoach
from tarvo_core.agent.skill.abilityorchestra.abilitycohort import SkillPopulation
from tarvo_core.agent.skill.abilityorchestra.abilitycrowd import SkillCoordinatedPopulation
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config import abilitysetup as sc
from tarvo_core.config.abilitykind import SkillDirector as K

from skillkinds import Teacher, events  # noqa: F401

WRONG_KIND = "Type of the coordinated skill must be SkillCoordinatedPopulation"


class Coach(SkillCoach):
    pass


class Unpicklable(Coach):
    lock = threading.Lock()


class Recorded(SkillPopulation):
    async def init(self):
        self.log.append(self.get_name())


def pop(name, amount, log=None):
    p = (Recorded if log is not None else SkillPopulation)(name, Teacher, amount)
    p.log = log
    return p


def test_construction_kinds_and_keywords(events):
    c = SkillCoordinatedPopulation("team", Unpicklable, populations=(pop(n, 1) for n in "ab"),
                                   skills=[1], train_batch_size=4)
    assert c.config.type == K.COORDINATED_POPULATION and len(c.id) == 54
    assert [p.get_name() for p in c.get_skills()] == ["a", "b"] and c.get_skills() is c.get_skills()
    assert c.abilitysetup.learning.train_batch_size == 4
    assert (c.is_teacher(), c.is_controller(), str(c)) == (True, False, "Coordinated Skill team")
    assert c.get_namme() == "team" and events[0] == ("abilityorchestra_created", {
        "id": c.id, "skill_name": "team",
        "impl_cls": {"cls_name": "Unpicklable", "cls_module": Unpicklable.__module__}})
    with pytest.raises(Exception, match="Cannot add a skill to a coordinated skill population"):
        c.add_skill(pop("x", 1))
    assert len(c.get_skills()) == 2
    events.clear()
    rec = sc.SkillCoordinatedSchema(type=K.COORDINATED_SET)
    with pytest.raises(Exception, match=WRONG_KIND):
        SkillCoordinatedPopulation("t", Coach, rec)
    assert events == [] and rec.name == "t"
    kept = sc.SkillCoordinatedSchema(type=K.COORDINATED_POPULATION,
                                     config=sc.SkillCoordinatedOptions())
    assert SkillCoordinatedPopulation("t", Coach, kept).abilitysetup is kept.config


def test_names_env_map_and_checkpoints():
    c = SkillCoordinatedPopulation("team", Coach, populations=[
        pop("scout", 2), pop("scout", 3), pop("none", 0)])
    assert c.get_skill_names() == ["scout-1", "scout-2", "scout-1", "scout-2", "scout-3"]
    assert c.get_env_init() == {"scout": 3, "none": 0}
    c.set_checkpoint_uri("/ckpt")
    assert c.get_checkpoint_uri() == "/ckpt/team"
    assert {p.get_checkpoint_uri() for p in c.get_skills()} == {"/ckpt/team"}
    with pytest.raises(TypeError, match="Argument 'checkpoint_uri' has incorrect type"):
        c.set_checkpoint_uri(None)


async def test_init_order_and_records():
    c = SkillCoordinatedPopulation("team", Coach)
    with pytest.raises(Exception, match="requires atleast 1 child"):
        await c.init()
    log = []
    c.add_population(pop("a", 1, log))
    c.get_skills().append(pop("b", 2).to_json())
    c.add_population(pop("c", 1, log))
    await c.init()
    b = c.get_skills()[1]
    assert log == ["a", "c"] and isinstance(b, SkillPopulation) and b.get_amount() == 2
    assert b.get_skill()._is_initialized is True


def test_composed_spaces():
    drone, rover = pop("drone", 3), pop("rover", 1)
    c = SkillCoordinatedPopulation("team", Coach, populations=[drone, rover])
    assert c.get_sim_sensor_space() is None
    drone.set_sim_sensor_space(gym.Discrete(2))
    rover.set_sim_sensor_space(gym.Discrete(3))
    s = c.get_sim_sensor_space()
    assert list(s.keys()) == ["drone-1", "drone-2", "drone-3", "rover-1"]
    assert s["drone-1"] is s["drone-3"] is drone.get_sim_sensor_space()
    c.set_sim_sensor_space({"drone-1": gym.Discrete(5), "drone-2": gym.Discrete(9),
                            "rover-1": gym.Discrete(6)})
    assert (drone.get_sim_sensor_space().n, rover.get_sim_sensor_space().n) == (5, 6)
    drone.set_action_space(gym.Discrete(4))
    rover.set_action_space(gym.Discrete(4))
    assert isinstance(c.get_action_space(), spaces.Dict) and len(c.get_action_space()) == 4
    with pytest.raises(KeyError):
        c.set_action_space({"drone-1": gym.Discrete(1)})
    assert c.sim_sensor_space is None


def test_document_round_trip(tmp_path):
    c = SkillCoordinatedPopulation("team", Coach, populations=[pop("a", 2)])
    c.abilitysetup.model.fc_layers = [6]
    c.abilitysetup.model_io.custom_sensor_space = True
    c.abilitysetup.model_io.sensor_space = spaces.Discrete(4)
    doc = c.to_json()
    assert doc["type"] == K.COORDINATED_POPULATION
    assert doc["config"]["skills"][0]["amount"] == 2
    (tmp_path / "coordinated_skill.json").write_text(json.dumps(doc))
    back = SkillCoordinatedPopulation.load_from_dir(str(tmp_path))
    assert isinstance(back.get_skills()[0], sc.SkillPopulationSchema)
    assert back.abilitysetup.model.fc_layers == [6] and back.impl_cls.__name__ == "Coach"
    io = back.abilitysetup.model_io
    assert io.custom_sensor_space is True and io.sensor_space.n == 4
    assert back.to_json()["config"]["model_io"] == doc["config"]["model_io"]
    with pytest.raises(Exception, match="CoordinatedSkillPopulation with unsupported type: "
                                        "'SkillCoordinatedSet'"):
        SkillCoordinatedPopulation.from_json({"type": "SkillCoordinatedSet"})
