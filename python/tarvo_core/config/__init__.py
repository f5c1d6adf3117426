"""Configuration records; the skill records and the model and learning records are bound here on
first access (PEP 562), so importing the package loads none of their modules."""
from tarvo_core.networking._lazyexports import lazy_exports

_SKILL_RECORDS = ("SkillDRLOptions", "SkillControllerOptions", "SkillSelectorOptions",
                  "SkillCoordinatedOptions", "SkillSchema", "SkillSelectorSchema",
                  "SkillCoordinatedSchema", "SkillPopulationSchema", "SKILLS_POPULATION",
                  "SKILLS_SET")
_RUN_RECORDS = ("LearningConfig", "ModelConfig", "ResourcesConfig", "ModelIOConfig")

_EXPORTS = {**dict.fromkeys(_SKILL_RECORDS, f"{__name__}.abilitysetup"),
            **dict.fromkeys(_RUN_RECORDS, f"{__name__}.runbook")}

__all__ = list(_EXPORTS)
__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
