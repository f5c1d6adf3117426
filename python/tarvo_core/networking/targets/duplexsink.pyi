import logging
from abc import ABC, abstractmethod
from typing import Any, Dict, Optional

import redis as redis

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy

logger: logging.Logger

class ReadWriteDestination:
    """One side of a stream-backed target's exchange: Redis URL, streams, group, consumer."""
    redis_url: str
    read_topic: str
    write_topic: str
    consumer_group: str
    consumer_name: str
    def __init__(self, redis_url: str, read_topic: str, write_topic: str,
                 consumer_group: str = "tarvo-consumer-group",
                 consumer_name: Optional[str] = None) -> None: ...

class BaseReadWriteTarget(SimStrategy, ABC):
    """Base of targets that exchange messages with their simulator over Redis streams; subclasses implement process_message."""
    id: str
    config: TrainerConfig
    port: int
    read_destination: ReadWriteDestination
    write_destination: ReadWriteDestination
    redis_client: Any
    sync_redis_client: Any
    def __init__(self, id: str, config: TrainerConfig, port: int,
                 read_destination: Optional[ReadWriteDestination] = None,
                 write_destination: Optional[ReadWriteDestination] = None) -> None: ...
    def _create_default_read_destination(self) -> ReadWriteDestination: ...
    def _create_default_write_destination(self) -> ReadWriteDestination: ...
    def get_id(self) -> str:
        """The resource id."""
    def get_address(self) -> str:
        """The Redis URL of the read destination."""
    def get_status(self) -> SimStatus:
        """The target's current SimStatus."""
    def set_status(self, status: SimStatus) -> None:
        """Set the target's status and stamp the time of the change."""
    def get_status_ts(self) -> float:
        """The wall-clock time of the call, in seconds since the epoch."""
    @staticmethod
    def ensure_is_available() -> bool:
        """True when Redis at TARVO_REDIS_URL answers; raises otherwise."""
    async def _connect_async(self) -> None:
        """Connect to Redis asynchronously."""
    def _connect_sync(self) -> None: ...
    async def _disconnect(self) -> None:
        """Disconnect from Redis."""
    async def _create_consumer_group(self, destination: ReadWriteDestination) -> None:
        """Create the consumer group for the given destination."""
    async def read_message(self, destination: ReadWriteDestination,
                           timeout: int = 1000) -> Optional[Dict[str, Any]]:
        """Read and acknowledge the next entry of `destination`'s read stream, waiting at most `timeout` milliseconds.

        Returns the decoded record, or None when nothing arrived or the read failed (logged).
        """
    async def write_message(self, destination: ReadWriteDestination, data: Dict[str, Any],
                            correlation_id: Optional[str] = None) -> str:
        """Add `data` (written as JSON) with a timestamp and the non-empty `correlation_id` to `destination`'s write stream; returns the entry id.

        A failed write is logged and re-raised.
        """
    def _start_event_loop(self) -> None: ...
    async def _async_start(self) -> None: ...
    async def _event_loop_main(self) -> None: ...
    @abstractmethod
    async def process_message(self, message: Dict[str, Any]) -> Optional[Dict[str, Any]]:
        """Answers one request: the reply to write, or None for no reply."""
    def start(self, version: str = "latest") -> None:
        """Connect and start the worker thread that serves requests; the status goes to SIM_INITIALIZING. `version` is checked to be text and otherwise unused."""
    def stop(self) -> None:
        """Ask the worker to stop, close the connection and wait briefly for the thread; the status ends SIM_STOPPED."""
    def print_logs(self) -> None:
        """Log the target's streams, status and running flag at info level."""
