from typing import Any, Dict, Optional, Union

from tarvo_core.agent.perceptor.perceptor import Perceptor
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals.goal import Goal
from tarvo_core.config.runbook import RealValueType

EPS: float

class MaintainGoal(Goal):
    time_on_target: int = 0
    def __init__(self, sensor: Union[str, Sensor, Perceptor], name: Optional[str] = "",
                 stop_value: Optional[RealValueType] = None,
                 target: Optional[Union[RealValueType, str, Sensor]] = None,
                 tolerance: Optional[RealValueType] = 0.1, stop_steps: Optional[int] = None,
                 scale: Optional[RealValueType] = 1.0,
                 boundary_left: Optional[RealValueType] = None,
                 boundary_right: Optional[RealValueType] = None,
                 boundary_is_relative: bool = False, *args: Any, **kwargs: Any) -> None: ...
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> float: ...
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool: ...
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool: ...
    def can_terminate(self) -> bool: ...
    def to_json(self) -> Dict[str, Any]: ...
    @staticmethod
    def from_json(json_data: Dict) -> "MaintainGoal": ...
