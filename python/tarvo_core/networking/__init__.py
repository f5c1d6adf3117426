"""Networking: serializers, transports, servers and their clients."""
from tarvo_core.networking._lazyexports import lazy_exports

__getattr__, __dir__ = lazy_exports(globals(), {
    "RemoteSkillServerTarvo": "tarvo_core.networking.remote_skill.hostbridge",
})
