"""Serving a remote controller server script in this process."""
from typing import Optional

from tarvo_core.networking.sim import server as _sim_server


async def make_in_process(path: str, host: str, port: int, env_init: dict,
                          protocol: str = "grpc") -> Optional[_sim_server._InProcess]:
    """Serves the component the script at `path` defines (its first ServerTarvo subclass) at
    host:port; the handle's `terminate` stops it."""
    return await _sim_server.make_in_process(path, host, port, env_init, protocol=protocol)
