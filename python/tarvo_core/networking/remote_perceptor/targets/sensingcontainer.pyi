import logging
import threading
from typing import Optional, Union

from tarvo_core.config.runbook import ResourcesConfig, TrainerConfig, TrainerConfigBase
from tarvo_core.networking.strategy import SimStrategy
logger: logging.Logger

class RemotePerceptorDocker(SimStrategy):
    """Runs the server of image tarvoinc/remote-perceptor:latest as a Docker container named by the resource id."""
    id: str
    port: int
    image: str
    container_id: Optional[str]
    container_logs_thread: threading.Thread
    def __init__(self, id: str, config: TrainerConfig, port: int,
                 _resource_config: Union[ResourcesConfig, TrainerConfigBase] = ...) -> None: ...
    @staticmethod
    def ensure_is_available() -> None:
        """Asserts that the Docker engine answers."""
    def get_id(self) -> str:
        """The resource id, also the container's name."""
    def get_address(self) -> str:
        """"localhost:<port>", where the container's server is published."""
    def start(self, version: str = "latest") -> None:
        """Start the container of `image` at tag `version`, publishing `port` and telling the server its host and port; keeps the container id. On the host network, a port that another program holds is refused with OSError (EADDRINUSE)."""
    def stop(self) -> None:
        """Stop the container and forget its id."""
    def print_logs(self) -> None:
        """Start a thread that writes the container's log lines to the module logger at info level."""
    def _serves_port(self) -> bool | None:
        """True when the target's own container serves its port (on the host network: one of its processes listens there), False while not yet, None once the container no longer runs."""
    def _discard(self) -> None:
        """Remove the container, stopped or not, and forget its id."""
    def _print_container_logs(self) -> None: ...
