"""Clients of remote skill, controller and perceptor servers: the simulator client over the same
transports, carrying the URL of the component's implementation."""
from typing import Any, Dict, Optional

from tarvo_core.networking.sim.client import Client as _SimClient


class ComponentClient(_SimClient):
    """A simulator client (`tarvo_core.networking.sim.client.Client`) that also carries the URL
    of the component's implementation.

    Args:
        run_id, sim_id, env_id, address, env_init, init_client, protocol: as for the simulator
            client (its connection timeout stays at its default).
        remote_url (str, optional): the URL of the component's implementation, kept as
            `remote_url`.
    """
    def __init__(self, run_id: str, sim_id: str, env_id: str, address: str,
                 env_init: Optional[Dict[str, Any]] = None, init_client: bool = True,
                 protocol: str = "grpc", remote_url: Optional[str] = None) -> None:
        super().__init__(run_id, sim_id, env_id, address, env_init, init_client=init_client,
                         protocol=protocol)
        self.remote_url = remote_url
