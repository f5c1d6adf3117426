"""Configuration records; the skill records and the model and learning records are bound here on
first access (PEP 562), so importing the package loads none of their modules."""
import importlib

_EXPORTS = {
    **dict.fromkeys(
        ("SkillDRLOptions", "SkillControllerOptions", "SkillSelectorOptions",
         "SkillCoordinatedOptions", "SkillSchema", "SkillSelectorSchema",
         "SkillCoordinatedSchema", "SkillPopulationSchema", "SKILLS_POPULATION", "SKILLS_SET"),
        "abilitysetup"),
    **dict.fromkeys(("LearningConfig", "ModelConfig", "ResourcesConfig", "ModelIOConfig"),
                    "runbook"),
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
