"""Event-based simulators reached through Redis streams."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetV2Config(BaseModel):
    redis_url: Optional[str] = None
