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
    def get_id(self) -> str:
        """The resource id."""
    def start(self, version: str = "latest") -> None:
        """Start nothing: the simulator runs in the cluster already. `version` is checked to be text."""
    def stop(self) -> None:
        """Stop nothing: subscriptions and the connection stay as they are."""
    def subscribe(self, topic: str) -> None:
        """Subscribe `pubsub` to the channel `topic` (the first subscription opens its connection); raises the client's error when the server cannot be reached."""

def get_random_string(length: int = 7) -> str:
    """`length` letters and digits picked with the module `random`."""
