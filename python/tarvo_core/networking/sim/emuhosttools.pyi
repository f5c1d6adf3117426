import logging
from asyncio.subprocess import Process
from typing import Any, Dict, List, Tuple, Union

from tarvo_core.networking import wiretools as wiretools
from tarvo_core.networking.sim import client as _sim_client
from tarvo_core.networking.sim.client import Client as Client
from tarvo_core.networking.sim.hostbridge import ServerTarvo as ServerTarvo
from tarvo_core.networking.sim.server import make_in_process as make_in_process
from tarvo_core.utils import coroutinetools as coroutinetools
from tarvo_core.utils import docker as docker_util
from tarvo_core.utils.logger import get_logger as get_logger

logger: logging.Logger

async def create_servers(count: int, protocol: str = "grpc",
                         env_init: Dict[str, Any] = {}) -> Tuple[List[Process], List[int]]:
    """Starts `count` demo simulators on ports 1337 + i; returns (handles, ports)."""
async def create_server(protocol: str = "grpc", host: str = "0.0.0.0", port: int = 1337,
                        env_init: Dict[str, Any] = {}, path_to_server: str = ...) -> Process:
    """Starts a simulator server script; returns its handle once the port accepts connections."""
async def stop_sim(server_task: Process, cleanup: bool = True) -> None:
    """Stops a server child, logs its remaining output, waits for its port and optionally removes the checkpoint folder."""
async def stop_servers(server_tasks: List[Process]) -> None:
    """Stops every handle of the list concurrently."""
def create_client(protocol: str = "grpc", env_id: str = "my-env-id", host: str = "localhost",
                  port: int = 1337) -> Client:
    """A client for host:port (not yet initialised)."""
def build_demo_container() -> str:
    """Builds the demo image; returns its name."""
def start_demo_container() -> str:
    """Builds and runs the demo container on host port 1337; returns its id once the port accepts connections."""
def stop_demo_container(container_id: str) -> None:
    """Stops a demo container and waits until it has stopped."""
async def get_client(sim: Union[str, Client], protocol: str = "grpc") -> Client:
    """A client for a Client, an address host:port or a simulator script path."""
async def _get_client_by_path(path: str, protocol: str = "grpc") -> Client: ...
async def _get_client_by_address(address: str, protocol: str = "grpc") -> Client: ...
async def create_server_coordinated_skill_set(protocol: str = "grpc", host: str = "0.0.0.0",
                                              port: int = 1337,
                                              env_init: Dict[str, Any] = {}) -> Process:
    """Starts the example simulator of a coordinated skill set; returns its handle once the port accepts connections."""
async def create_server_coordinated_abilitycohort(protocol: str = "grpc", host: str = "0.0.0.0",
                                                  port: int = 1337,
                                                  env_init: Dict[str, Any] = {}) -> Process:
    """Starts the example simulator of a coordinated skill population; returns its handle once the port accepts connections."""
async def create_server_cstr(protocol: str = "grpc", host: str = "0.0.0.0", port: int = 1337,
                             env_init: Dict[str, Any] = {}) -> Process:
    """Starts the example simulator of `examples/cstr`; returns its handle once the port accepts connections."""
async def benchmark(sim: Union[str, Client], protocol: str = "grpc", samples: int = 1000) -> float:
    """Samples per second of action_space_sample + step on the simulator."""
