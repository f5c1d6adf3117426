"""Simulators run by the hosted service."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetTarvoConfig(BaseModel):
    """The hosted service's target: simulators run by the hosted service.

    Attributes:
        image (str, optional): the simulator image.
        protocol (str, optional): the protocol spoken with the simulators, "grpc" (the default)
            or "http".
    """
    image: Optional[str] = None
    protocol: Optional[str] = "grpc"
