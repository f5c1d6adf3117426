from enum import Enum
from typing import Any, Dict, Optional, Union

from tarvo_core.agent.perceptor.perceptor import Perceptor
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals.goal import Goal
from tarvo_core.config.runbook import RealValueType

EPS: float

class Direction(Enum):
    POSITIVE = "positive"
    NEGATIVE = "negative"

class AvoidGoal(Goal):
    direction: None
    should_terminate_in_boundary: bool
    def __init__(self, sensor: Union[str, Sensor, Perceptor], name: Optional[str] = "",
                 stop_value: Optional[RealValueType] = None,
                 target: Optional[Union[RealValueType, str, Sensor]] = None,
                 tolerance: Optional[RealValueType] = 0.1,
                 scale: Optional[RealValueType] = 1.0, stop_steps: Optional[int] = None,
                 boundary_left: Optional[RealValueType] = None,
                 boundary_right: Optional[RealValueType] = None,
                 boundary_is_relative: bool = False,
                 should_terminate_in_boundary: bool = False, *args: Any, **kwargs: Any) -> None: ...
    def normalize(self, value: Any) -> Any: ...  # type: ignore[override]
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> float: ...
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool: ...
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool: ...
    def can_terminate(self) -> bool: ...
    def to_json(self) -> Dict[str, Any]: ...
    @staticmethod
    def from_json(json_data: Dict) -> "AvoidGoal": ...
