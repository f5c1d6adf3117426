import logging
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from tarvo_core.agent.skill.goals.goal import Goal

logger: logging.Logger

class GoalCoordinationStrategy:
    """The strategies of a coordinated goal: AND, OR and THEN."""
    AND: int = 1
    OR: int = 2
    THEN: int = 3

class CoordinatedGoal(Goal):
    """Goals combined under one strategy: AND (weighted sum), OR (maximum) or THEN (the reward of the first member that succeeds).

    Success is decided by the approach goals among the members and termination by the avoid goals, whatever the strategy. Members may be of any goal kind, coordinated goals included.

    Args:
        goals (list[Goal]): the member goals.
        goals_coordination_strategy (int): `GoalCoordinationStrategy.AND`, `OR` or `THEN`. Defaults to AND.
        weights (list[float], optional): one weight per member for AND; defaults to 1 for each.

    Raises:
        ValueError: when the number of weights differs from the number of goals.

    Under THEN, a member that can never succeed (a maximize, maintain or minimize goal) is reported with a warning.

    Example:
        >>> goal = CoordinatedGoal([ApproachGoal("x", target=1.0, boundary_left=0.9,
        ...                                      boundary_right=1.1),
        ...                         AvoidGoal("y", target=0.0, boundary_left=-1.0,
        ...                                   boundary_right=1.0)],
        ...                        GoalCoordinationStrategy.AND, weights=[1.0, 0.5])
    """
    goals: Sequence[Goal]
    goals_coordination_strategy: int
    weights: List[Union[int, float]]
    def __init__(self, goals: Sequence[Goal], goals_coordination_strategy: int = 1,
                 weights: Optional[List[Union[int, float]]] = None) -> None: ...
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any,  # type: ignore[override]  # can also answer the reward of each goal
                             return_individual: bool = False
                             ) -> Union[Any, Tuple[Any, Dict[Any, Any]]]:
        """The members' rewards combined under the goal's strategy.

        - AND: the sum of weight times reward over the members and weights, taken pairwise.
        - OR: the largest member reward, and never less than 0 (a None reward counts as 0).
        - THEN: the reward of the first member whose success criterion holds, returned as that member gives it (also with `return_individual`); 0 when none succeeds.
        - Any other strategy value: 0, no member asked.

        Members are asked in order with `transformed_sensors`, `action` and `sim_reward`; a nested coordinated goal answers its plain combined reward.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken.
            sim_reward: the simulator's reward.
            return_individual (bool): also return each member's reward.

        Returns:
            The combined reward, or with `return_individual` the pair (combined reward, dict of each member's `_get_name()` to its reward).

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool:
        """Whether the goal is met: every approach goal among the members succeeds.

        Only `ApproachGoal` members are asked, in order, stopping at the first that fails; the strategy plays no part.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken.

        Returns:
            bool: True when there is at least one approach goal and all of them succeed.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool:
        """Whether the episode ends: some avoid goal among the members asks to terminate.

        Only `AvoidGoal` members are asked, in order, stopping at the first that answers True; the strategy plays no part.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken.

        Returns:
            bool: True when an avoid goal terminates.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    def can_terminate(self) -> bool:
        """Whether some member can end an episode: True as soon as one member's `can_terminate` is true.

        Returns:
            bool: False for an empty member list.
        """
    async def filtered_sensor_space(self) -> List[Any]:
        """The sensor names the members need, gathered in member order.

        Each member's `filtered_sensor_space` is awaited: a None answer is skipped, a list is appended element by element, anything else is appended as one element. Names are neither de-duplicated nor sorted.

        Returns:
            list: a new list.
        """
    def to_json(self) -> Dict[str, Any]:
        """The goal's JSON record, with each member's own record nested.

        Returns:
            dict: the record with "type" "CoordinatedGoal", "goals" (the members' `to_json()` records, in order), "goals_coordination_strategy" and "weights".
        """
    @staticmethod
    def from_json(json_data: Dict) -> "CoordinatedGoal":
        """A new `CoordinatedGoal` built from its JSON record.

        Every member record is rebuilt by the goal dispatcher of the goals package, so members may be of any goal kind, coordinated goals included. Reads "goals" (default none), "goals_coordination_strategy" (default `GoalCoordinationStrategy.OR`) and "weights" (default one per member).

        Args:
            json_data (dict): the record, as `to_json` writes it.

        Returns:
            CoordinatedGoal: the rebuilt goal (of this class, also when called through a subclass).

        Raises:
            TypeError: when `json_data` is not exactly a dict.
            ValueError: when the number of weights differs from the number of goals.
        """
