"""Remote skill target classes, importable under the package name.

Each class is loaded from its module on first access, so importing one target never loads the
others' dependencies (the Kubernetes client among them).
"""
from tarvo_core.networking._lazyexports import lazy_exports

__getattr__, __dir__ = lazy_exports(globals(), {
    "RemoteSkillDocker": "tarvo_core.networking.remote_skill.targets.abilitycontainer",
    "RemoteSkillKubernetes": "tarvo_core.networking.remote_skill.targets.abilitypod",
})
