from asyncio.subprocess import Process
from logging import Logger
from typing import List, Optional, Union

from tarvo_core.networking.remote_skill.client import Client

logger: Logger

async def create_server(protocol: str = "grpc", host: str = "0.0.0.0", port: int = 1706,
                        path_to_server: str = ...) -> Process:
    """Starts the isolation server script; returns its handle once the port accepts connections."""
async def stop_sim(server_task: Process, cleanup: bool = True) -> None:
    """Stops a server child, logs its remaining output, waits for its port and optionally removes the checkpoint folder."""
async def stop_servers(server_tasks: List[Process]) -> None:
    """Stops every handle of the list concurrently."""
def create_client(protocol: str = "grpc", env_id: str = "my-env-id", host: str = "localhost",
                  port: int = 1706, remote_url: Optional[str] = None) -> Client:
    """A client for host:port (not yet initialised)."""
def build_demo_container() -> str:
    """Builds the demo image; returns its name."""
def start_demo_container() -> str:
    """Builds and runs the demo container on host port 1337; returns its id once the port accepts connections."""
def stop_demo_container(container_id: str) -> None:
    """Stops a demo container and waits until it has stopped."""
async def get_client(sim: Union[str, Client], protocol: str = "grpc") -> Client:
    """A client for `sim`: a Client (returned as it is), an address host:port, or the path of a server script (started on a free local port first)."""
async def _get_client_by_path(path: str, protocol: str = "grpc") -> Client: ...
async def _get_client_by_address(address: str, protocol: str = "grpc") -> Client: ...
async def benchmark(sim: Union[str, Client], protocol: str = "grpc", samples: int = 1000) -> float:
    """Samples per second of action_space_sample + step on the component server."""
