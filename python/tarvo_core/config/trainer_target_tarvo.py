"""Simulators run by the hosted service."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetTarvoConfig(BaseModel):
    image: Optional[str] = None
    protocol: Optional[str] = "grpc"
