from typing import List

from tarvo_core.config.abilitysetup import SKILLS_POPULATION as SKILLS_POPULATION
from tarvo_core.config.abilitysetup import SKILLS_SET as SKILLS_SET
from tarvo_core.config.abilitysetup import SkillControllerOptions as SkillControllerOptions
from tarvo_core.config.abilitysetup import SkillCoordinatedOptions as SkillCoordinatedOptions
from tarvo_core.config.abilitysetup import SkillCoordinatedSchema as SkillCoordinatedSchema
from tarvo_core.config.abilitysetup import SkillDRLOptions as SkillDRLOptions
from tarvo_core.config.abilitysetup import SkillPopulationSchema as SkillPopulationSchema
from tarvo_core.config.abilitysetup import SkillSchema as SkillSchema
from tarvo_core.config.abilitysetup import SkillSelectorOptions as SkillSelectorOptions
from tarvo_core.config.abilitysetup import SkillSelectorSchema as SkillSelectorSchema
from tarvo_core.config.runbook import LearningConfig as LearningConfig
from tarvo_core.config.runbook import ModelConfig as ModelConfig
from tarvo_core.config.runbook import ModelIOConfig as ModelIOConfig
from tarvo_core.config.runbook import ResourcesConfig as ResourcesConfig

__all__ = [
    "SkillDRLOptions",
    "SkillControllerOptions",
    "SkillSelectorOptions",
    "SkillCoordinatedOptions",
    "SkillSchema",
    "SkillSelectorSchema",
    "SkillCoordinatedSchema",
    "SkillPopulationSchema",
    "SKILLS_POPULATION",
    "SKILLS_SET",
    "LearningConfig",
    "ModelConfig",
    "ResourcesConfig",
    "ModelIOConfig",
]

def __dir__() -> List[str]: ...
