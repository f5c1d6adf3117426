"""Simulators started as local processes, reached at one address."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetLocalConfig(BaseModel):
    """The local target: simulators started as local processes, reached at one address.

    Attributes:
        address (str, optional): "host:port" of the simulator. Defaults to "localhost:1337".
        protocol (str, optional): the protocol spoken with the simulators, "grpc" (the default)
            or "http".
    """
    address: Optional[str] = "localhost:1337"
    protocol: Optional[str] = "grpc"
