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
    resource_cls: Type[Union[SimDocker, SimKubernetes, SimLocal]]
    def __init__(self, config: TrainerConfig) -> None: ...
    def sim_create_client(  # type: ignore[override]  # env_init is a dictionary here
        self,
        protocol: str = "grpc",
        sim_id: Optional[str] = None,
        sim_name: Optional[str] = None,
        env_init: Dict[str, Any] = {},
        version: Optional[str] = None,
    ) -> Optional[Client]: ...
    async def create_with_client(
        self,
        protocol: str = "grpc",
        sim_name: Optional[str] = None,
        env_init: Union[Dict[str, Any], str] = {},
        version: str = "",
    ) -> Tuple[str, Client]: ...
