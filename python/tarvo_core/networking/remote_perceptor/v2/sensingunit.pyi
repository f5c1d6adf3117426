import logging
from typing import Any, Dict, List, Optional

logger: logging.Logger

def _safe_keys(obj: Any) -> List[Any]:
    """Short key summary of a value, for diagnostics."""

class RemotePerceptorWrapper:
    """Wrapper for remote perceptor that implements the perceptor interface."""
    client: Any
    name: str
    def __init__(self, client: Any, name: str) -> None: ...
    async def perceive(self, obs_spec: Any, obs: Dict[str, Any]) -> Optional[Dict[str, Any]]:
        """Ask the remote perceptor's client to perceive `obs` (described by `obs_spec`); returns its dict (or None).

        Raises TypeError for a reply of another type; a failure is logged and re-raised.
        """
    async def reset(self) -> None:
        """Reset the remote perceptor through its client; a failure is logged and re-raised."""
    def get_name(self) -> str:
        """The perceptor's name."""

class PerceptorComponent:
    """Perceptor Component that provides perceptor processing functionality."""
    perceptors: List[Any]
    sensors: List[Any]
    unique_id: str
    connection_urls: Dict[str, Any]
    scale_via_cluster: bool
    def __init__(self, perceptors: Optional[List[Any]] = None,
                 sensingbodys: Optional[List[Any]] = None, sensors: Optional[List[Any]] = None,
                 unique_id: str = "default", connection_urls: Optional[Dict[str, Any]] = None,
                 scale_via_cluster: Any = False) -> None: ...
    def __del__(self) -> None: ...
    async def init(self) -> None:
        """Set up the perceptors (starting the remote perceptor containers of URL implementations) and mark the component initialised."""
    def _port_for_perceptor(self, perceptor_name: str) -> int: ...
    async def _init_perceptors(self) -> None: ...
    async def _start_remote_perceptor_container(self, perceptor_name: str, remote_url: str,
                                                port: int, unique_id: str) -> None: ...
    async def perceive(self, obs: Any, obs_spec: Any = None) -> Dict[str, Any]:
        """Map `obs` to the agent's sensors (when sensors are set; `obs_spec` describes the simulator's sensors) and add what every perceptor computes from it.

        Returns the sensed dict. Raises Exception when a perceptor produces a key the observation already holds.
        """
    async def reset(self) -> None:
        """Reset all perceptors for a new episode."""
    def get_perceptors(self) -> List[Any]:
        """A snapshot of the perceptor list."""
    def get_perceptor_count(self) -> int:
        """The number of perceptors."""
    def get_perceptor_names(self) -> List[str]:
        """The names of the perceptors, in list order."""
    def get_impl(self, perceptor_name: Optional[str] = None) -> Any:
        """The perceptor named `perceptor_name` (the first one when None), or None."""
    def spawn_perceptor(self, perceptor_name: str, impl_cls: Any,
                        description: Optional[str] = None,
                        options: Optional[Dict[str, Any]] = None) -> Any:
        """Create a Perceptor `perceptor_name` of `impl_cls` with `description` and `options` (PerceptorOptions fields), append it to the list and return it."""
    def is_initialized(self) -> bool:
        """Whether `init` has completed."""
    async def cleanup_remote_containers(self) -> None:
        """Stop and remove the remote perceptor containers this component started; a failure is logged and the next container is tried."""
