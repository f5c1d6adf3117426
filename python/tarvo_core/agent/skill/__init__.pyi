from typing import List

from tarvo_core.agent.skill.abilityorchestra.abilitycohort import SkillPopulation as SkillPopulation
from tarvo_core.agent.skill.abilityorchestra.abilitycrowd import SkillCoordinatedPopulation as SkillCoordinatedPopulation
from tarvo_core.agent.skill.abilityorchestra.abilityensemble import SkillCoordinatedSet as SkillCoordinatedSet
from tarvo_core.agent.skill.abilitypicker import SkillSelector as SkillSelector
from tarvo_core.agent.skill.abilitypilot import SkillController as SkillController
from tarvo_core.agent.skill.skill import Skill as Skill

__all__ = [
    "SkillPopulation",
    "Skill",
    "SkillSelector",
    "SkillController",
    "SkillCoordinatedSet",
    "SkillCoordinatedPopulation",
]

def __dir__() -> List[str]: ...
