"""abilityorchestra: the SkillCoordinated interface's fixed answers and unimplemented operations."""
import abc

import pytest

from tarvo_core.agent.skill.abilityorchestra.abilityorchestra import SkillCoordinated
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config import abilitysetup as sc

MISSING = "This method should be implemented by the child class"


class StrSub(str):
    pass


class Concrete(SkillCoordinated):
    def __init__(self, name, **kwargs):
        self.config = sc.SkillCoordinatedSchema(name=name, config=sc.SkillCoordinatedOptions())
        self.abilitysetup = self.config.config
        super().__init__(name, object, **kwargs)


def test_fixed_answers_and_bases():
    assert SkillCoordinated.__bases__ == (Skill, abc.ABC)
    s = SkillCoordinated("c", object, skills=["a"])
    assert (s.is_teacher(), s.is_controller()) == (True, False)
    assert (s.has_custom_sensor_space(), s.has_custom_action_space()) == (False, False)
    for call in (s.get_namme, s.__str__):
        with pytest.raises(AttributeError):
            call()
    c = Concrete("team", train_batch_size=5, training_cycles=6)
    assert (c.abilitysetup.learning.train_batch_size, c.abilitysetup.learning.training_cycles) \
        == (5, 6)
    assert str(c) == "Coordinated Skill team" and c.get_namme() == "team"
    state = c.__getstate__()
    assert state == c.__dict__ and state is not c.__dict__
    with pytest.raises(AttributeError):
        SkillCoordinated("c", object, training_cycles=1)


@pytest.mark.parametrize("name", [None, b"n", StrSub("n")])
def test_name_must_be_exactly_text(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        SkillCoordinated(name, object)


@pytest.mark.parametrize("call", [
    lambda s: s.add_skill("a"), lambda s: s.get_skills(), lambda s: s.get_skill_names(),
    lambda s: s.set_sim_sensor_space(None), lambda s: s.set_action_space(None),
    lambda s: s.get_action_space(), lambda s: s.set_checkpoint_uri("/c"),
    lambda s: s.get_checkpoint_uri(), lambda s: s.to_json(), lambda s: s.get_env_init(),
    lambda s: SkillCoordinated.from_json({}), lambda s: SkillCoordinated.load_from_dir("d"),
    lambda s: SkillCoordinated.load_from_url("u"), lambda s: s.__exit__(None, None, None),
])
def test_unimplemented_operations(call):
    with pytest.raises(NotImplementedError, match=MISSING):
        call(SkillCoordinated("c", object))


@pytest.mark.parametrize("call,arg", [
    (lambda v: SkillCoordinated("c", object).set_checkpoint_uri(v), "checkpoint_directory"),
    (SkillCoordinated.load_from_dir, "directory"), (SkillCoordinated.load_from_url, "url"),
])
def test_text_arguments_checked_first(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call(3)


async def test_init_raises_when_awaited_and_with_block():
    s = SkillCoordinated("c", object)
    pending = s.init()
    with pytest.raises(NotImplementedError, match=MISSING):
        await pending
    with pytest.raises(NotImplementedError, match=MISSING):
        with s as entered:
            assert entered is s
            raise KeyError("inside")
