import logging
from typing import Optional, Type, Union

from tarvo_core.settings import settings as settings
from tarvo_core.config.runbook import TrainerConfig as TrainerConfig
from tarvo_core.networking.fleetcore import BaseMgr as BaseMgr
from tarvo_core.networking.remote_perceptor.client import Client as Client
from tarvo_core.networking.remote_perceptor.client import make as client_make
from tarvo_core.networking.remote_perceptor.targets import RemotePerceptorDocker as RemotePerceptorDocker
from tarvo_core.networking.remote_perceptor.targets import RemotePerceptorKubernetes as RemotePerceptorKubernetes
from tarvo_core.networking.status_enum import SimStatus as SimStatus
from tarvo_core.trainer_target_enum import TrainerTargetEnum as TrainerTargetEnum

logger: logging.Logger

class RemotePerceptorMgr(BaseMgr):
    """Manages the run's remote perceptors and attaches their clients."""
    resource_cls: Type[Union[RemotePerceptorDocker, RemotePerceptorKubernetes]]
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
