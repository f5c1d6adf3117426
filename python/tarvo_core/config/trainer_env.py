"""The simulator environment of a run, passed on unchanged to where the run trains."""
from typing import Any, Dict, Optional

from pydantic import BaseModel, Field


class TrainerEnvConfig(BaseModel):
    name: Optional[str] = None
    env_init: Dict[str, Any] = Field(default_factory=dict)
