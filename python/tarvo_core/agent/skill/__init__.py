"""Skills; `SkillPopulation` is bound on first access (PEP 562)."""
from tarvo_core.networking._lazyexports import lazy_exports

_EXPORTS = {"SkillPopulation": f"{__name__}.abilityorchestra.abilitycohort"}

__all__ = list(_EXPORTS)
__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
