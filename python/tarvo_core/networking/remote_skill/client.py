"""Remote skill clients and their factory."""
from typing import Any, Optional

from tarvo_core.networking.componentclient import ComponentClient


class Client(ComponentClient):
    """The caller's end of a remote skill server; await `init` before use."""

    version: Optional[str] = None


def make(run_id: str, sim_id: str, env_id: str, address: str, remote_url: Optional[str] = None,
         version: Optional[str] = None, **kw: Any) -> Client:
    """A client of the remote skill at `address`; not yet connected: await its `init`."""
    client = Client(run_id, sim_id, env_id, address, remote_url=remote_url, **kw)
    client.version = version
    return client
