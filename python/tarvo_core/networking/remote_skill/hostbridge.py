"""Base classes of what a remote skill server hosts."""
from typing import Any

from tarvo_core.networking.sim.hostbridge import ServerTarvo as _SimServerTarvo


class RemoteSkillServerTarvo:
    """Base of the implementation object a remote skill server hosts; a subclass need not call
    this constructor."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        pass


class ServerTarvo(_SimServerTarvo):
    """A remote skill as the launch tools' servers serve it, over the simulator transports."""
