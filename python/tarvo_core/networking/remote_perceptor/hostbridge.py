"""The contract a remote perceptor server implements, served over the simulator transports: a
step whose action holds "obs_spec" and "obs" is a perception."""
from typing import Any, Dict, SupportsFloat, Tuple

from tarvo_core.networking.sim.hostbridge import ServerTarvo as _SimServerTarvo


class ServerTarvo(_SimServerTarvo):
    """A remote perceptor as the servers serve it."""

    async def perceive(self, obs_spec: Any, obs: Any) -> Any:
        """The perceptor's values for one observation; a perceptor server implements it (this
        body raises NotImplementedError).

        Args:
            obs_spec: what describes the observation, as the caller sent it.
            obs: the observation.

        Returns:
            The values, any value the wire codec encodes (a mapping of sensor values, say).
        """
        raise NotImplementedError

    async def step(self, action: Any) -> Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]:
        """A perception or a simulator step: an action that is a mapping of exactly "obs_spec"
        and "obs" is answered with (the values of `perceive`, 0.0, False, False, {}); any other
        action goes on to the `step` of the next class in the method resolution order (the
        simulator's own step, when the server class derives from a simulator too)."""
        if isinstance(action, dict) and set(action) == {"obs_spec", "obs"}:
            return await self.perceive(action["obs_spec"], action["obs"]), 0.0, False, False, {}
        return await super().step(action)
