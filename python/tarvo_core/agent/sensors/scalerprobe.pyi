from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from tarvo_core.schemas.rootlayout import BaseSchema

class RunningMeanStd:
    mean: Any
    var: Any
    epsilon: float
    def __init__(self, mean: Any = None, var: Any = None, epsilon: float = 1e-4,
                 shape: Tuple[int, ...] = ()) -> None: ...
    @property
    def np_mean(self) -> np.ndarray: ...
    @property
    def np_var(self) -> np.ndarray: ...
    def update_from_moments(self, batch_mean: np.ndarray, batch_var: np.ndarray,
                            batch_count: int) -> None: ...
    def to_json(self, *, indent: int = 2) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> "RunningMeanStd": ...

class RunningMeanStdSchema(BaseSchema):
    mean: Union[float, List[float]]
    var: Union[float, List[float]]
    epsilon: float
    @classmethod
    def from_running_mean_std(cls, running_mean_std: RunningMeanStd) -> "RunningMeanStdSchema": ...
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> RunningMeanStd: ...  # type: ignore[override]

class NormalizeSensor:
    epsilon: float
    obs_rms: RunningMeanStd
    def __init__(self, *, sample: Optional[np.ndarray] = None, epsilon: float = 1e-8,
                 obs_rms: Optional[RunningMeanStd] = None) -> None: ...
    def normalize(self, obs: Any) -> np.ndarray: ...
    def unnormalize(self, obs: Any) -> np.ndarray: ...
    def to_json(self) -> Dict[str, Any]: ...
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> "NormalizeSensor": ...

class NormalizeSensorSchema(BaseSchema):
    epsilon: float
    obs_rms: RunningMeanStdSchema
    @classmethod
    def from_scalerprobe(cls, scalerprobe: NormalizeSensor) -> "NormalizeSensorSchema": ...
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> NormalizeSensor: ...  # type: ignore[override]
