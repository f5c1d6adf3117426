import logging
from os import PathLike
from typing import Optional, Union

from rich.console import Console

CONTAINER_EMQX_NAME: str
CONTAINER_HISTORIAN_NAME: str
console: Console
logger: logging.Logger

def start_emqx() -> Optional[str]:
    """Starts the MQTT broker container; returns its moniker, or None."""
def start_historian(output_path: Union[str, PathLike], mqtt_url: str) -> None:
    """Starts the recorder container, linked to the broker, writing into output_path."""
def is_running() -> bool:
    """Whether both historian containers exist (a client of its own)."""
def stop() -> None:
    """Stops both historian containers."""
def clean() -> None:
    """Force-removes both historian containers."""
def ensure_containers_exist() -> None:
    """Exits with status 1 unless both historian containers exist."""
def ensure_containers_do_not_exist() -> None:
    """Exits with status 1 when a historian container exists."""
