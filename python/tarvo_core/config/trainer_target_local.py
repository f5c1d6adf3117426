"""Simulators started as local processes, reached at one address."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetLocalConfig(BaseModel):
    address: Optional[str] = "localhost:1337"
    protocol: Optional[str] = "grpc"
