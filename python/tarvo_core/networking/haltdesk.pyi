import logging
from types import ModuleType
from typing import Any, Awaitable, Callable, Dict, Optional

REDIS_AVAILABLE: bool
redis: Optional[ModuleType]
logger: logging.Logger

class EpisodeManagerClient:
    """Takes part in pause and resume coordination with an episode manager."""
    client_id: str
    redis_url: str
    pause_topic: str
    resume_topic: str
    def __init__(self, client_id: str, redis_url: str = "redis://localhost:6379",
                 pause_topic: str = "tarvo.pause", resume_topic: str = "tarvo.resume") -> None: ...
    async def connect(self) -> None:
        """Connect to Redis at `redis_url` and check it with PING.

        Raises ImportError when the redis package is missing; a connection failure is logged and re-raised.
        """
    async def disconnect(self) -> None:
        """Close the Redis connection, if any."""
    async def listen_for_pause_messages(
        self, callback: Callable[[Any], Awaitable[Any]],
        consumer_group: str = "tarvo-inference-client-group") -> None:
        """Hands every pause message to `callback` until the client disconnects."""
    async def send_resume_acknowledgment(self, episode_id: str,
                                         episode_manager_id: Optional[str] = None) -> bool:
        """Add a resume acknowledgment for `episode_id` (to `episode_manager_id`, when given) to the resume stream.

        Returns True when it was written, False when writing failed (logged). Raises RuntimeError when not connected.
        """
    async def get_episode_manager_stats(
        self, episode_manager_id: str,
        stats_topic: str = "tarvo.episode_manager.stats") -> Optional[bool]:
        """Adds a statistics request for the episode manager; reads nothing back."""
    def get_client_id(self) -> str:
        """The id this client takes part under."""
    def is_connected(self) -> bool:
        """Whether `connect` has succeeded and `disconnect` has not run since."""

class InferenceNodeClient(EpisodeManagerClient):
    """An inference node: answers every pause with a resume acknowledgment."""
    inference_node_id: str
    def __init__(self, inference_node_id: str, redis_url: str = "redis://localhost:6379",
                 pause_topic: str = "tarvo.pause", resume_topic: str = "tarvo.resume") -> None: ...
    async def handle_pause_message(self, pause_data: Dict[str, Any]) -> None:
        """Answer one pause: wait for the policy update, then acknowledge the resume of the pause's episode; a failure is logged, not raised."""
    async def start_pause_listener(self) -> None:
        """Listen for pause messages and answer each with `handle_pause_message`, until the client disconnects."""
    def get_inference_node_id(self) -> str:
        """The id of this inference node."""
