import logging
from typing import Any, Dict, Tuple, Union

from gymnasium.spaces.space import Space as gym_space
from rich.console import Console

from tarvo_core.networking.exception import TarvoException as TarvoException
from tarvo_core.networking.sim.client import Client as Client
from tarvo_core.networking.sim.client import make as client_make
from tarvo_core.networking.sim.server import make_in_process as make_in_process
from tarvo_core.networking.wiretools import get_free_port as get_free_port

console: Console
logger: logging.Logger

async def validate(sim: Union[str, Client], protocol: str = "grpc") -> Tuple[bool, Dict[str, Any]]:
    """Validates a simulator (Client, address or script path); returns (is_success, calls_to_test)."""
async def _validate_by_path(path: str, protocol: str = "grpc") -> Tuple[bool, Dict[str, Any]]: ...
async def _validate_by_address(address: str, protocol: str = "grpc") -> Tuple[bool, Dict[str, Any]]: ...
async def _validate_by_client(c: Client) -> Tuple[bool, Dict[str, Any]]: ...
def print_issues(issues: Dict[str, Any]) -> None:
    """Logs the validation report in Markdown; prints the sample values."""
