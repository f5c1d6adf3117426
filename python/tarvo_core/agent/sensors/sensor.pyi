from typing import Any, Callable, Dict, Optional, Union

import numpy as np

from tarvo_core.agent.sensors.scalerprobe import NormalizeSensor, NormalizeSensorSchema
from tarvo_core.schemas.rootlayout import BaseSchema

def generate_random_sensor_name() -> str: ...

class Sensor:
    id: str
    name: Optional[str]
    description: str
    lambda_str: Optional[str]
    lambda_callable: Optional[Callable[[Any], Any]]
    normalize: bool
    normalizer: Optional[NormalizeSensor]
    def __init__(self, sensor_name: Optional[str] = None, description: str = "",
                 sensor_mapping: Union[str, Callable[[Any], Any], None] = None,
                 normalize: Any = False, normalizer: Optional[NormalizeSensor] = None,
                 schema: Optional["SensorSchema"] = None) -> None: ...
    def has_lambda(self) -> bool: ...
    def sense(self, sensors: Any) -> Any: ...
    def normalize_sample(self, data: np.ndarray) -> Any: ...
    def should_normalize(self) -> bool: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> "Sensor": ...
    @staticmethod
    def _extract_lambda_src(fn: Callable[..., Any]) -> Optional[str]: ...

class SensorSchema(BaseSchema):
    name: str
    description: str
    lambda_str: Optional[str]
    normalize: bool
    normalizer: Optional[NormalizeSensorSchema]
    @classmethod
    def from_sensor(cls, sensor: Sensor) -> "SensorSchema": ...
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> Sensor: ...  # type: ignore[override]
