import logging
from typing import Optional, Type, Union

from tarvo_core.settings import settings as settings
from tarvo_core.config.runbook import TrainerConfig as TrainerConfig
from tarvo_core.networking.fleetcore import BaseMgr as BaseMgr
from tarvo_core.networking.remote_controller.client import Client as Client
from tarvo_core.networking.remote_controller.client import make as client_make
from tarvo_core.networking.remote_controller.targets import RemoteControllerDocker as RemoteControllerDocker
from tarvo_core.networking.remote_controller.targets import RemoteControllerKubernetes as RemoteControllerKubernetes
from tarvo_core.networking.status_enum import SimStatus as SimStatus
from tarvo_core.trainer_target_enum import TrainerTargetEnum as TrainerTargetEnum

logger: logging.Logger

class RemoteControllerMgr(BaseMgr):
    """Manages the run's remote controllers and attaches their clients."""
    resource_cls: Type[Union[RemoteControllerDocker, RemoteControllerKubernetes]]
    def __init__(self, config: TrainerConfig) -> None: ...
    def sim_create_client(  # type: ignore[override]  # takes the remote URL in place of env_init
        self,
        _protocol: str = "grpc",
        sim_id: Optional[str] = None,
        sim_name: Optional[str] = None,
        remote_url: str = "",
        version: Optional[str] = None,
    ) -> Optional[Client]:
        """Attach a client to the sim instance"""
