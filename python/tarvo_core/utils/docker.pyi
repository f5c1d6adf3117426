import logging
from typing import Any, Dict, List, Optional

import docker
from rich.console import Console

logger: logging.Logger
console: Console
_docker_client: Optional[docker.DockerClient]

def is_docker_running() -> bool:
    """Whether the engine answers a ping (the client itself must be had)."""
def cleanup_docker_resources() -> None:
    """Prunes dangling images, stopped containers, unused networks and volumes; never raises."""
def build_image(
    image_name: str, dockerfile_path: str, context_path: str, build_args: Optional[dict] = None
) -> Any:
    """Builds and tags an image through the engine; returns the image."""
def start_container(
    image: str,
    tag: str = "latest",
    name: Optional[str] = None,
    env_vars: dict = {},
    ports: dict = {},
    links: dict = {},
    try_host: Optional[bool] = True,
) -> str:
    """Runs a detached container (pulling the image when needed), waits until it runs and returns its id."""
def get_client() -> docker.DockerClient:
    """The process-wide Docker client, made and pinged on first use."""
def await_container_started(container_id: str, timeout: int = 10) -> None:
    """Polls once a second, at most `timeout` times, until the container runs."""
def construct_moniker(
    type: Optional[str] = None, host: str = "", user: str = "", password: str = "", port: str = ""
) -> str:
    """The connection moniker of a service."""
def get_info_container(container_name: str, is_docker_host: bool = False) -> Dict[str, Any]:
    """A description of the named container, or the not-installed result."""
def sim_list_images() -> Optional[List[Dict[str, Any]]]:
    """The registry's simulator repositories, or None when the query failed."""
def sim_start(
    sim_container: str,
    enable_historian: bool = True,
    port: Optional[int] = None,
    show_output: bool = True,
) -> Optional[str]:
    """Starts a simulator container; returns its generated name."""
def stop(container_id: str) -> None:
    """Stops a container; a missing one counts as stopped."""
def sim_logs(sim_id: str, stream: Any = False) -> None:
    """Logs a simulator container's output, once or following it."""
def sim_list_running() -> List[Dict[str, Any]]:
    """Descriptions of the running simulator containers."""
def is_container_running(name: str) -> bool:
    """Whether the named container's status is running."""
