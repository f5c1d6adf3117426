"""Simulators started as Docker containers of one image."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetDockerConfig(BaseModel):
    """The Docker target: simulators started as Docker containers of one image.

    Attributes:
        image (str, optional): the simulator image.
        protocol (str, optional): the protocol spoken with the simulators, "grpc" (the default)
            or "http".
    """
    image: Optional[str] = None
    protocol: Optional[str] = "grpc"
