"""Remote perceptor clients and their factory."""
from typing import Any, Optional

from tarvo_core.networking.componentclient import ComponentClient


class Client(ComponentClient):
    """The caller's end of a remote perceptor server; await `init` before use."""

    async def perceive(self, obs_spec: Any, obs: Any) -> Any:
        """The perceptor's values for one observation."""
        result = await self.step({"obs_spec": obs_spec, "obs": obs})
        return result[0]


def make(run_id: str, sim_id: str, env_id: str, address: str, remote_url: Optional[str] = None,
         **kw: Any) -> Client:
    """A client of the perceptor at `address`; not yet connected: await its `init`."""
    return Client(run_id, sim_id, env_id, address, remote_url=remote_url, **kw)
