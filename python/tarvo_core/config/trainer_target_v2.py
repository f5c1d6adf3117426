"""Event-based simulators reached through Redis streams."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetV2Config(BaseModel):
    """The event-stream target: event-based simulators reached through Redis streams.

    Attributes:
        redis_url (str, optional): the URL of the Redis server that carries the streams.
    """
    redis_url: Optional[str] = None
