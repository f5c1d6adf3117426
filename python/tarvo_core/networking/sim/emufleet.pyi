import logging
from typing import Any, Dict, Optional, Tuple, Type, Union

from tarvo_core.settings import settings as settings
from tarvo_core.config.runbook import TrainerConfig as TrainerConfig
from tarvo_core.networking.fleetcore import BaseMgr as BaseMgr
from tarvo_core.networking.sim.client import Client as Client
from tarvo_core.networking.sim.client import make as client_make
from tarvo_core.networking.sim.targets.emucontainer import SimDocker as SimDocker
from tarvo_core.networking.sim.targets.emuinplace import SimLocal as SimLocal
from tarvo_core.networking.sim.targets.emupod import SimKubernetes as SimKubernetes
from tarvo_core.networking.status_enum import SimStatus as SimStatus
from tarvo_core.trainer_target_enum import TrainerTargetEnum as TrainerTargetEnum

logger: logging.Logger

class SimMgr(BaseMgr):
    """Manages all simulators in use. Meant to run as one actor that many callers reach; it only starts simulators and attaches clients (a client then talks to its simulator directly). Its methods are synchronous towards the outside; with very many callers (e.g. 1000) every call lands on this one manager, which still owns the life cycle of every simulator."""
    resource_cls: Type[Union[SimDocker, SimKubernetes, SimLocal]]
    def __init__(self, config: TrainerConfig) -> None: ...
    def sim_create_client(  # type: ignore[override]  # env_init is a dictionary here
        self,
        protocol: str = "grpc",
        sim_id: Optional[str] = None,
        sim_name: Optional[str] = None,
        env_init: Dict[str, Any] = {},
        version: Optional[str] = None,
    ) -> Optional[Client]:
        """Attach a client to the sim instance"""
    async def create_with_client(
        self,
        protocol: str = "grpc",
        sim_name: Optional[str] = None,
        env_init: Union[Dict[str, Any], str] = {},
        version: str = "",
    ) -> Tuple[str, Client]:
        """Create (or re-use) a simulator at `version`, attach a client named `sim_name` by `protocol` with `env_init` and await its `init`; returns (sim id, client).

        When no client can be attached (RuntimeError) or its `init` fails, the simulator is stopped before the error is raised.
        """
