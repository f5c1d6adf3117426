import asyncio
import logging
from typing import Any, Dict, List, Optional, Tuple, Type, Union

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.watchdog import Watchdog

logger: logging.Logger

class BaseMgr:
    """Pool of one kind of resource (target objects keyed by resource id) with a watchdog thread that stops resources left disconnected. Managers set `resource_cls` and `resource_name` and override `sim_create_client`."""
    _is_ready: bool
    config: TrainerConfig
    sims: Dict[str, SimStrategy]
    watchdog_thread: Watchdog
    resource_name: str
    event_loop: asyncio.AbstractEventLoop
    resource_cls: Optional[Type[SimStrategy]]
    def __init__(self, config: TrainerConfig) -> None: ...
    def is_ready(self) -> bool:
        """Whether construction has finished and the pool is usable."""
    def get_sim(self, sim_id: str) -> SimStrategy:
        """The target of `sim_id`; raises KeyError for an unknown id."""
    def handle_exception(self, e: BaseException) -> None:
        """Stop this object's `sim` (when it has one) and raise Exception "[<id>] <error>" for `e`; never returns."""
    def generate_sim_id(self) -> str:
        """A fresh resource id: "<resource_name>-" and ten random hex digits; the pool is not touched."""
    def sim_get_address(self, sim_id: str) -> Optional[str]:
        """The address of resource `sim_id`, or None. A failure (an unknown id, an address that is not text) is logged and gives None."""
    def sim_create_client(
        self,
        protocol: str = "grpc",
        sim_id: Optional[str] = None,
        sim_name: Optional[str] = None,
        env_init: Union[Dict[str, Any], str] = {},
        version: str = "latest",
    ) -> Any:
        """A client for resource `sim_id`, built by `protocol` with `sim_name`, `env_init` and `version`. Managers override it; the pool's own raises NotImplementedError."""
    def get_sims_ids(
        self, status: Optional[SimStatus] = None, status_exclude: bool = False
    ) -> List[str]:
        """The ids of the resources whose status equals `status` (differs from it with `status_exclude`), in creation order; without a status, every resource not stopping."""
    def get_sims(self, status: Optional[SimStatus] = None) -> Dict[str, SimStrategy]:
        """The pool itself (not a copy) without `status`; else a new dict of the resources with that status."""
    def sim_get_status_ts(self, sim_id: str) -> Optional[float]:
        """The time of the last status change of resource `sim_id`, or None. A failure, an unknown id included, is logged and gives None."""
    def sim_get_status(self, sim_id: str) -> Optional[SimStatus]:
        """The status of resource `sim_id`, or None. A failure, an unknown id included, is logged and gives None."""
    def sim_set_status(self, sim_id: str, status: SimStatus) -> None:
        """Set the status of resource `sim_id`; a failure, an unknown id included, is logged, not raised."""
    def _get_sim(self, sim_id: str) -> SimStrategy: ...
    async def get_free_port(self) -> int:
        """The port for a new resource: 1337 for Kubernetes jobs, else a free local port."""
    async def sim_is_port_opened(self, sim_id: str) -> bool:
        """Whether the address of resource `sim_id` accepts TCP connections."""
    async def sim_is_connection_available(self, protocol: str, sim_id: str) -> bool:
        """Whether resource `sim_id` answers on `protocol` ("grpc" or "http")."""
    async def wait_sim_ready(self, sim_id: str, timeout: int = 120) -> bool | None:
        """Poll resource `sim_id` once a second, up to `timeout` times, until its address, port and protocol answer (and, for a target that tells its own server from another program on its port, its own server listens); then set it SIM_STARTED.

        Returns early when the resource is stopped meanwhile; returns False when another program holds the port while the target's own server is gone or never listened; raises Exception when the polls run out.
        """
    async def create(self, version: str = "latest") -> str:
        """Re-use a disconnected resource or start a new one of `resource_cls` at `version`, wait until it is ready and return its id."""
    async def create_with_client(
        self,
        protocol: str = "grpc",
        sim_name: Optional[str] = None,
        env_init: Union[Dict[str, Any], str] = {},
        version: str = "latest",
    ) -> Tuple[str, Any]:
        """Create a resource (as `create`), build its client with `sim_create_client` and await the client's `init`; returns (resource id, client).

        Errors of any step reach the caller; the resource stays in the pool.
        """
    async def sim_stop(self, sim_id: str) -> None:
        """Stop resource `sim_id` and remove it from the pool; a failure is logged, not raised."""
    async def stop_all(self) -> None:
        """Stop every resource that is not already stopping, in creation order."""
    async def sim_set_status_all(self, status: SimStatus) -> None:
        """Set `status` on every resource that is not stopping; failures are logged and the next resource is tried."""
    def get_state(self) -> Dict[str, Any]:
        """The pool's state: {"sims", "watchdog", "config", "_is_ready"}, holding the live pool."""
    def set_state(self, state: Dict[str, Any]) -> None:
        """Restore a pool from a `get_state` record."""
