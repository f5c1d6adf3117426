"""SkillProcessorContext: defaults, validation of the agent and skill fields, fresh endpoints."""
import pytest
from pydantic import ValidationError

from skillkinds import Teacher
from tarvo_core.agent.agent import Agent
from tarvo_core.agent.skill.abilityorchestra.abilityensemble import SkillCoordinatedSet
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.networking.config.abilityrunframe import SkillProcessorContext


def test_defaults_and_field_order():
    c = SkillProcessorContext()
    assert c.model_dump() == {
        "agent": None, "skill": None, "wirefleet": None, "is_training": True,
        "is_validating": False, "for_abilitybundle": False, "is_coordinated_population": False,
        "name": None, "perceptors_handled_externally": False, "connection_urls": {},
        "scale_via_cluster": False}
    assert SkillProcessorContext.Config.arbitrary_types_allowed is True
    other = SkillProcessorContext()
    c.connection_urls["sim"] = "h:1"
    assert other.connection_urls == {}


class SubSkill(Skill):
    pass


@pytest.mark.parametrize("kw, ok", [
    ({"skill": "pick"}, False),
    ({"skill": object()}, False),
    ({"agent": "agent"}, False),
    ({"connection_urls": {1: "x"}}, False),
    ({"skill": SubSkill("s", Teacher), "agent": Agent()}, True),
    ({"is_training": 0, "wirefleet": object()}, True),
])
def test_validation(kw, ok):
    if not ok:
        with pytest.raises(ValidationError):
            SkillProcessorContext(**kw)
        return
    c = SkillProcessorContext(**kw)
    assert c.is_training is (kw.get("is_training", True) == 1)


def test_skill_kinds_in_the_annotation():
    import typing
    from tarvo_core.agent.skill.abilityorchestra.abilitycrowd import SkillCoordinatedPopulation
    from tarvo_core.agent.skill.abilitypicker import SkillSelector
    from tarvo_core.agent.skill.abilitypilot import SkillController
    kinds = set(typing.get_args(SkillProcessorContext.model_fields["skill"].annotation))
    assert kinds - {type(None)} == {Skill, SkillSelector, SkillController,
                                           SkillCoordinatedSet, SkillCoordinatedPopulation}
