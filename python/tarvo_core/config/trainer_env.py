"""The simulator environment of a run, passed on unchanged to where the run trains."""
from typing import Any, Dict, Optional

from pydantic import BaseModel, Field


class TrainerEnvConfig(BaseModel):
    """The simulator environment of a run, which the package passes on unchanged to where the
    run trains (the training job's description).

    Attributes:
        name (str, optional): the environment's name.
        env_init (dict): the environment's initialisation values; a new empty mapping by default.
    """
    name: Optional[str] = None
    env_init: Dict[str, Any] = Field(default_factory=dict)
