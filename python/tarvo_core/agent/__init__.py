"""The agent and its parts; `Agent` and `Skill` are loaded from their modules on first access."""
from tarvo_core.networking._lazyexports import lazy_exports

__getattr__, __dir__ = lazy_exports(globals(), {
    "Agent": "tarvo_core.agent.agent",
    "Skill": "tarvo_core.agent.skill.skill",
})
