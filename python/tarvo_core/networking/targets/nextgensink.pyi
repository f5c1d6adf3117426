import logging
from typing import Any

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.strategy import SimStrategy

logger: logging.Logger

class BaseKuberenetesTarget(SimStrategy):
    id: str
    config: TrainerConfig
    read_topic: str
    write_topic: str
    address: str
    port: str
    redis: Any
    pubsub: Any
    def __init__(self, id: str, config: TrainerConfig, port: int) -> None: ...
    def get_id(self) -> str: ...
    def start(self, version: str = "latest") -> None: ...
    def stop(self) -> None: ...
    def subscribe(self, topic: str) -> None: ...

def get_random_string(length: int = 7) -> str: ...
