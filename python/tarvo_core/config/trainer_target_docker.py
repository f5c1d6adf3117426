"""Simulators started as Docker containers of one image."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetDockerConfig(BaseModel):
    image: Optional[str] = None
    protocol: Optional[str] = "grpc"
