from typing import Union
import logging

from tarvo_core.config.runbook import ResourcesConfig, TrainerConfig, TrainerConfigBase
from tarvo_core.config.trainer_target_local import TrainerTargetLocalConfig
from tarvo_core.networking.strategy import SimStrategy

logger: logging.Logger

class SimLocal(SimStrategy):
    """Reports the address of `config.target.local`; reports itself started from the outset."""
    id: str
    config: TrainerTargetLocalConfig
    port: int
    def __init__(self, id: str, config: TrainerConfig, port: int,
                 _resource_config: Union[ResourcesConfig, TrainerConfigBase] = ...) -> None: ...
    def get_id(self) -> str:
        """The resource id."""
    def get_address(self) -> str:
        """The address of `config.target.local`, where the simulator runs."""
    def start(self, version: str = "latest") -> None:
        """Start nothing: the simulator is started by hand; logs a warning."""
    def stop(self) -> None:
        """Stop nothing: the simulator is stopped by hand; logs a warning."""
    def print_logs(self) -> None:
        """Nothing to print for a simulator started by hand; logs a warning."""
    @staticmethod
    def ensure_is_available() -> bool:
        """Always True: a local simulator needs no engine."""
