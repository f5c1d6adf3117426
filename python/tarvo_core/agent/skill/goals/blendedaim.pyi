import logging
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from tarvo_core.agent.skill.goals.goal import Goal

logger: logging.Logger

class GoalCoordinationStrategy:
    AND: int = 1
    OR: int = 2
    THEN: int = 3

class CoordinatedGoal(Goal):
    goals: Sequence[Goal]
    goals_coordination_strategy: int
    weights: List[Union[int, float]]
    def __init__(self, goals: Sequence[Goal], goals_coordination_strategy: int = 1,
                 weights: Optional[List[Union[int, float]]] = None) -> None: ...
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any,  # type: ignore[override]  # can also answer the reward of each goal
                             return_individual: bool = False
                             ) -> Union[Any, Tuple[Any, Dict[Any, Any]]]: ...
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool: ...
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool: ...
    def can_terminate(self) -> bool: ...
    async def filtered_sensor_space(self) -> List[Any]: ...
    def to_json(self) -> Dict[str, Any]: ...
    @staticmethod
    def from_json(json_data: Dict) -> "CoordinatedGoal": ...
