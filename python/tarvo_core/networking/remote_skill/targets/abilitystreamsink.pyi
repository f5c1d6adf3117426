import logging
from abc import ABCMeta
import threading
from typing import Optional, Union

from tarvo_core.config.runbook import ResourcesConfig, TrainerConfig, TrainerConfigBase
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.streamhub import EventBase

logger: logging.Logger

class RemoteSkillEventBase(SimStrategy, EventBase, metaclass=ABCMeta):
    id: str
    port: int
    image: str
    container_id: Optional[str]
    container_logs_thread: threading.Thread
    def __init__(self, id: str, config: TrainerConfig, port: int,
                 _resource_config: Union[ResourcesConfig, TrainerConfigBase] = ...) -> None: ...
    @staticmethod
    def ensure_is_available() -> None: ...
    def get_id(self) -> str: ...
    def get_address(self) -> str: ...
    def start(self, version: str = "latest") -> None: ...  # type: ignore[override]  # a target's start and stop, not the stream's
    def stop(self) -> None: ...  # type: ignore[override]
    def print_logs(self) -> None: ...
    def _print_container_logs(self) -> None: ...
