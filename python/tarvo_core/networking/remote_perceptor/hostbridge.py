"""The contract a remote perceptor server implements, served over the simulator transports: a
step whose action holds "obs_spec" and "obs" is a perception."""
from typing import Any, Dict, SupportsFloat, Tuple

from tarvo_core.networking.sim.hostbridge import ServerTarvo as _SimServerTarvo


class ServerTarvo(_SimServerTarvo):
    """A remote perceptor as the servers serve it."""

    async def perceive(self, obs_spec: Any, obs: Any) -> Any:
        raise NotImplementedError

    async def step(self, action: Any) -> Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]:
        if isinstance(action, dict) and set(action) == {"obs_spec", "obs"}:
            return await self.perceive(action["obs_spec"], action["obs"]), 0.0, False, False, {}
        return await super().step(action)
