from typing import Any, Dict, Optional, Union

from pydantic import BaseModel

from tarvo_core.agent.agent import Agent as Agent
from tarvo_core.agent.skill.abilityorchestra.abilitycrowd import SkillCoordinatedPopulation as SkillCoordinatedPopulation
from tarvo_core.agent.skill.abilityorchestra.abilityensemble import SkillCoordinatedSet as SkillCoordinatedSet
from tarvo_core.agent.skill.abilitypicker import SkillSelector as SkillSelector
from tarvo_core.agent.skill.abilitypilot import SkillController as SkillController
from tarvo_core.agent.skill.skill import Skill as Skill

class SkillProcessorContext(BaseModel):
    agent: Optional[Agent] = None
    skill: Optional[Union[Skill, SkillSelector, SkillController, SkillCoordinatedSet,
                          SkillCoordinatedPopulation]] = None
    wirefleet: Optional[Any] = None
    is_training: bool = True
    is_validating: bool = False
    for_abilitybundle: bool = False
    is_coordinated_population: bool = False
    name: Optional[str] = None
    perceptors_handled_externally: bool = False
    connection_urls: Dict[str, Any] = {}
    scale_via_cluster: bool = False
    class Config:
        """Model settings: fields typed with plain classes (the agent and the skill kinds) are validated by an instance check."""
        arbitrary_types_allowed: bool
