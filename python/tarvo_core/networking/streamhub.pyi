import logging
import threading
from abc import ABC, abstractmethod
from types import ModuleType
from typing import Any, Dict, List, Optional

from pydantic import BaseModel

from tarvo_core.networking.textpacker import JsonEncoder as JsonEncoder

logger: logging.Logger
redis: ModuleType

class EventMessage(BaseModel):
    """One entry read from a Redis stream: its id, timestamp, decoded data and optional correlation and unique ids."""
    message_id: str
    timestamp: float
    data: Dict[str, Any]
    correlation_id: Optional[str] = None
    unique_id: Optional[str] = None

class ProcessorInstance:
    """Book-keeping of the processor serving one unique id: consumer name, running flag, message count, last activity and thread."""
    unique_id: str
    consumer_name: str
    is_running: bool
    message_count: int
    last_activity: Optional[float]
    thread: Optional[threading.Thread]
    def __init__(self, unique_id: str, consumer_name: str) -> None: ...

class EventBase(ABC):
    """Base of the stream workers: reads requests from the Redis stream `input_topic` as consumer `consumer_name` of `consumer_group`, hands each to `process_message` and publishes every non-None result to `output_topic`.

    Subclasses implement `process_message`. Use `start` to run the loop (or `async with` to connect and create the group only) and `stop` to end it.
    """
    redis_url: str
    input_topic: str
    output_topic: str
    consumer_group: str
    consumer_name: str
    max_in_flight_messages: int
    redis_client: Any
    _is_running: bool
    processor_idle_timeout: int
    processors: Dict[str, ProcessorInstance]
    processor_lock: Any
    unique_ids: set
    _cleanup_thread: Optional[threading.Thread]
    def __init__(self, redis_url: str = "redis://localhost:6379", input_topic: str = "tarvo.input",
                 output_topic: str = "tarvo.output", consumer_group: str = "tarvo-consumer-group",
                 consumer_name: Optional[str] = None, processor_idle_timeout: int = 300,
                 max_in_flight_messages: int = 256) -> None: ...
    async def connect(self, max_retries: int = 10, base_delay: float = 1.0) -> None:
        """Connect to Redis at `redis_url` and check it with PING.

        Retries up to `max_retries` times, waiting `base_delay` seconds doubled after each failure (at most 30 s); raises the last connection error when every attempt fails and ValueError when `max_retries` is below 1.
        """
    async def disconnect(self) -> None:
        """Close the Redis client, if any; errors while closing are logged, not raised."""
    async def create_consumer_group(self) -> None:
        """Create `consumer_group` on `input_topic` (and the stream itself) unless it already exists."""
    async def read_messages(self, count: int = 10, block: int = 1) -> List[EventMessage]:
        """Read up to `count` new entries for this consumer, waiting at most `block` milliseconds.

        Returns a list of EventMessage; entries that cannot be decoded are logged and skipped, and a failed read is logged and gives []. Raises RuntimeError when not connected.
        """
    def _detect_new_unique_id(self, message: EventMessage) -> Optional[str]: ...
    async def _create_processor_for_unique_id(self, unique_id: str) -> bool: ...
    def _run_processor(self, processor: ProcessorInstance) -> None: ...
    async def _processor_main_loop(self, processor: ProcessorInstance) -> None: ...
    def _cleanup_idle_processors(self) -> None: ...
    def _stop_processor(self, unique_id: str) -> None: ...
    def _start_cleanup_thread(self) -> None: ...
    def get_processor_stats(self) -> Dict[str, Any]:
        """A snapshot of the per-unique-id processors: "total_processors", "unique_ids" and "processor_details" (running flag, message count, last activity and consumer name of each)."""
    async def acknowledge_message(self, message_id: str) -> None:
        """Acknowledge entry `message_id` of `input_topic` for the consumer group; a failed acknowledgement is logged. Raises RuntimeError when not connected."""
    async def publish_message(self, data: Dict[str, Any], correlation_id: Optional[str] = None,
                              unique_id: Optional[str] = None) -> str:
        """Add `data` (a dict, written as JSON) to `output_topic` with a timestamp and the non-empty ids given.

        Returns the new entry's id. Raises RuntimeError when not connected and re-raises (after logging) a failed write.
        """
    @abstractmethod
    async def process_message(self, message: EventMessage) -> Optional[Dict[str, Any]]:
        """Handle one EventMessage; return the reply to publish, or None for no reply. Abstract: every worker implements it."""
    async def start(self) -> None:
        """Connect, create the consumer group and run the read-process-reply loop until `stop` is called; disconnects when the loop ends. A `stop` that comes at any time after the call ends it: when it comes before the loop began, the loop does not begin (a connect or group creation in progress is given up) and `start` returns.

        A message whose processing fails is logged and acknowledged; a failed read or loop step is logged and retried after a second.
        """
    async def stop(self) -> None:
        """End the loop after its current step, stop the per-unique-id processors and wait briefly for the clean-up thread."""
    async def __aenter__(self) -> "EventBase": ...
    async def __aexit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None: ...
    async def _process_message_in_thread(self, event_msg: EventMessage,
                                         processor: ProcessorInstance) -> Optional[Dict[str, Any]]: ...
    async def _publish_message_in_thread(self, data: Dict[str, Any],
                                         correlation_id: Optional[str] = None,
                                         redis_client: Any = None) -> str: ...
