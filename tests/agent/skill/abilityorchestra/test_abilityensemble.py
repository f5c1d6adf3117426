"""abilityensemble: SkillCoordinatedSet construction, init, checkpoints, spaces, documents."""
import json
import threading

import pytest
from gymnasium import spaces as gym

from tarvo_core import spaces
from tarvo_core.agent.skill.abilitymentor import SkillCoach
from tarvo_core.agent.skill.abilityorchestra.abilityensemble import SkillCoordinatedSet
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config import abilitysetup as sc
from tarvo_core.config.abilitykind import SkillDirector as K

from skillkinds import Controller, Teacher, events  # noqa: F401

NO_CHILD = "A coordinated skill requires atleast 1 child to be added"


class Coach(SkillCoach):
    pass


class Unpicklable(Coach):
    lock = threading.Lock()


class Recorded(Skill):
    def __init__(self, name, log):
        super().__init__(name, Teacher)
        self.log = log

    async def init(self):
        self.log.append(self.get_name())


def test_construction_and_fixed_answers(events):
    a, b = Skill("a", Teacher), Skill("b", Teacher)
    s = SkillCoordinatedSet("red", Unpicklable, skills=[a, b], train_batch_size=9,
                            training_cycles=2, fc_layers=[1])
    assert s.config.type == K.COORDINATED_SET and s.abilitysetup is s.config.config
    assert s.id.startswith("skill-coordinated-") and len(s.id) == 54
    assert s.get_skills() is s.abilitysetup.skills and s.get_skills() == [a, b]
    assert s.get_skill_names() == ["a", "b"] and s.get_namme() == s.get_name() == "red"
    assert s.abilitysetup.learning.train_batch_size == 9
    assert s.abilitysetup.learning.training_cycles == 2
    assert s.abilitysetup.model.fc_layers != [1]
    assert str(s) == "Coordinated Skill red" and s.is_teacher() and not s.is_controller()
    assert not s.has_custom_sensor_space() and not s.has_custom_action_space()
    assert s.get_env_init() == {} and s.get_env_init() is not s.get_env_init()
    assert SkillCoordinatedSet.load_from_url("http://x") is None
    assert events == [("abilityorchestra_created", {
        "id": s.id, "skill_name": "red",
        "impl_cls": {"cls_name": "Unpicklable", "cls_module": Unpicklable.__module__}})]
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        SkillCoordinatedSet(None, Coach)
    with pytest.raises(TypeError, match="Argument 'url' has incorrect type"):
        SkillCoordinatedSet.load_from_url(None)
    s.abilitysetup.skills = ("x",)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        s.get_skills()


def test_description_without_kind_keeps_its_options():
    s = SkillCoordinatedSet("s", Coach, {"config": {"learning": {"train_batch_size": 77}}})
    assert s.config.type == K.COORDINATED_SET
    assert s.abilitysetup.learning.train_batch_size == 77


async def test_init_order_records_and_empty_set():
    s = SkillCoordinatedSet("s", Coach)
    with pytest.raises(Exception, match=NO_CHILD):
        await s.init()
    assert s._is_initialized is None
    log = []
    s.add_skill(Recorded("a", log))
    s.abilitysetup.skills.append(sc.SkillSchema.model_validate(Skill("b", Teacher).to_json()))
    s.add_skill(Recorded("c", log))
    await s.init()
    assert log == ["a", "c"] and s._is_initialized is True
    b = s.get_skills()[1]
    assert isinstance(b, Skill) and b.get_name() == "b" and b._is_initialized is True


def test_update_pairs_by_position_and_checkpoint_places():
    kids = [Skill(n, Teacher) for n in "abc"]
    sub = SkillCoordinatedSet("sub", Coach, skills=[Skill("d", Teacher)])
    s = SkillCoordinatedSet("red", Coach, skills=kids + [sub])
    other = SkillCoordinatedSet("o", Coach, skills=[Skill("x", Teacher), Skill("y", Teacher)])
    for i, kid in enumerate(other.get_skills()):
        kid.set_action_space(gym.Discrete(i + 2))
    s.update(other)
    assert [k.get_action_space() for k in kids] == [spaces.Discrete(2), spaces.Discrete(3), None]
    s.set_checkpoint_uri("/ckpt")
    assert s.get_checkpoint_uri() == "/ckpt/red"
    assert [k.get_checkpoint_uri() for k in kids] == ["/ckpt/red"] * 3
    assert sub.get_checkpoint_uri() == "/ckpt/red/sub"
    assert sub.get_skills()[0].get_checkpoint_uri() == "/ckpt/red/sub"
    with pytest.raises(TypeError, match="Argument 'checkpoint_directory' has incorrect type"):
        s.set_checkpoint_uri(None)


def test_composed_spaces():
    a, b = Skill("a", Teacher), Skill("b", Teacher)
    a.set_sim_sensor_space(gym.Discrete(2))
    a.set_action_space(gym.Discrete(3))
    b.set_action_space(gym.Discrete(4))
    s = SkillCoordinatedSet("s", Coach, skills=[a, b])
    assert s.get_sim_sensor_space() is None
    b.set_sim_sensor_space(gym.Discrete(5))
    sensors = s.get_sim_sensor_space()
    assert isinstance(sensors, spaces.Dict) and list(sensors.keys()) == ["a", "b"]
    assert sensors["a"] is a.get_sim_sensor_space() and sensors is not s.get_sim_sensor_space()
    actions = s.get_action_space()
    assert actions["b"] is b.get_action_space()
    s.set_action_space(gym.Dict({"a": gym.Discrete(7), "b": gym.Discrete(8)}))
    assert isinstance(s.action_space, spaces.Dict)
    assert (a.get_action_space().n, b.get_action_space().n) == (7, 8)
    with pytest.raises(KeyError):
        s.set_sim_sensor_space({"a": gym.Discrete(9)})
    assert a.get_sim_sensor_space().n == 9 and s.sim_sensor_space == {"a": gym.Discrete(9)}
    assert SkillCoordinatedSet("e", Coach).get_action_space() == spaces.Dict({})


def test_document_round_trip(tmp_path, events):
    a = Skill("a", Teacher, fc_layers=[3])
    s = SkillCoordinatedSet("team", Coach, skills=[a, Skill("b", Teacher)])
    s.set_checkpoint_uri("/ckpt")
    s.abilitysetup.model.fc_layers = [11]
    s.abilitysetup.model_io.custom_action_space = True
    s.abilitysetup.model_io.action_space = spaces.Discrete(3)
    doc = s.to_json()
    assert (doc["name"], doc["type"]) == ("team", K.COORDINATED_SET)
    assert doc["config"]["remote_address"] is None
    assert doc["config"]["impl_cls"]["cls_name"] == "Coach"
    assert [d["name"] for d in doc["config"]["skills"]] == ["a", "b"]
    assert doc["config"]["model"]["checkpoint_uri"] == "/ckpt/team"
    (tmp_path / "coordinated_skill.json").write_text(json.dumps(doc))
    back = SkillCoordinatedSet.load_from_dir(str(tmp_path) + "/")
    assert back.get_name() == "team" and back.id != s.id and back.impl_cls.__name__ == "Coach"
    assert all(isinstance(k, sc.SkillSchema) for k in back.get_skills())
    assert back.abilitysetup.model.fc_layers == [11]
    assert back.get_checkpoint_uri() == "/ckpt/team"
    again = SkillCoordinatedSet.from_json(json.loads(json.dumps(back.to_json())))
    assert again.abilitysetup.model.fc_layers == [11]
    io = back.abilitysetup.model_io
    assert io.custom_action_space is True and io.action_space.n == 3
    assert again.to_json()["config"]["model_io"] == doc["config"]["model_io"]


async def test_remote_document_and_kind_errors():
    doc = {"name": "r", "type": "SkillCoordinatedSet",
           "config": {"remote_address": "http://h:1", "impl_cls": None,
                      "skills": [Skill("a", Teacher).to_json()]}}
    s = SkillCoordinatedSet.from_json(doc)
    o = s.abilitysetup
    assert (s.impl_cls, o.remote_address, o.impl_cls) == (None, "http://h:1", None)
    assert o.impl_cls_data is not None
    await s.init()
    written = s.to_json()
    assert written["config"]["remote_address"] == "http://h:1"
    again = SkillCoordinatedSet.from_json(json.loads(json.dumps(written)))
    assert again.get_skills()[0].name == "a"
    for data, shown in [({"type": "SkillCoordinatedPopulation"}, "SkillCoordinatedPopulation"),
                        ({}, "")]:
        with pytest.raises(Exception, match="Trying to construct a CoordinatedSkillSet with "
                                            f"unsupported type: '{shown}'"):
            SkillCoordinatedSet.from_json(data)
