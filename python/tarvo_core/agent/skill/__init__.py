"""Skills; the skill classes are bound on first access (PEP 562)."""
from tarvo_core.networking._lazyexports import lazy_exports

_EXPORTS = {
    "SkillPopulation": f"{__name__}.abilityorchestra.abilitycohort",
    "Skill": f"{__name__}.skill",
    "SkillSelector": f"{__name__}.abilitypicker",
    "SkillController": f"{__name__}.abilitypilot",
    "SkillCoordinatedSet": f"{__name__}.abilityorchestra.abilityensemble",
    "SkillCoordinatedPopulation": f"{__name__}.abilityorchestra.abilitycrowd",
}

__all__ = list(_EXPORTS)
__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
