from enum import Enum
from typing import Any, Dict, Optional, Union

from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals.goal import Goal
from tarvo_core.config.runbook import RealValueType

EPS: float

class Direction(Enum):
    """The direction of the avoided target with respect to the first sensor value."""
    POSITIVE = "positive"
    NEGATIVE = "negative"

class AvoidGoal(Goal):
    """Rewards a sensor value far from its target, with a penalty inside the boundary.

    The reward grows with the logarithm of the squared distance from the target; `scale` is subtracted while the value lies inside the boundary. The goal never succeeds; it ends an episode inside the boundary only when built with `should_terminate_in_boundary`.

    Args:
        sensor (str | Sensor): the watched sensor.
        name (str, optional): a display name.
        stop_value, target, tolerance, scale, stop_steps, boundary_left, boundary_right, boundary_is_relative: as for `Goal` (here `scale` comes before `stop_steps`).
        should_terminate_in_boundary (bool): end the episode when the value enters the boundary. Defaults to False.

    Example:
        >>> goal = AvoidGoal("distance_to_wall", "Keep off the wall", target=0.0,
        ...                  boundary_left=-0.5, boundary_right=0.5,
        ...                  should_terminate_in_boundary=True)
    """
    direction: None
    should_terminate_in_boundary: bool
    def __init__(self, sensor: Union[str, Sensor], name: Optional[str] = "",
                 stop_value: Optional[float] = None,
                 target: Optional[Union[float, str, Sensor]] = None,
                 tolerance: float = 0.1,
                 scale: Optional[RealValueType] = 1.0, stop_steps: Optional[int] = None,
                 boundary_left: Optional[RealValueType] = None,
                 boundary_right: Optional[RealValueType] = None,
                 boundary_is_relative: bool = False,
                 should_terminate_in_boundary: bool = False, *args: Any, **kwargs: Any) -> None: ...
    def normalize(self, value: Any) -> Any:  # type: ignore[override]
        """The value divided by the square of boundary_right."""
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> float:
        """The step's reward for distance from the target.

        The reward is log10(error + 1e-9) / 8 + 1, where error is `compute_error` (the squared distance between sensor value and target value): each tenfold growth of the error adds 0.125. While the value lies inside the boundary (`is_in_boundary`, which also sends its telemetry event) `scale` is subtracted as a penalty (1.0 when `scale` is None).

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken (not used).
            sim_reward: the simulator's reward (not used).

        Returns:
            float: the reward.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
            KeyError: when the watched or target sensor is missing from `transformed_sensors`.
        """
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool:
        """Always False: this goal never reports success.

        Args:
            transformed_sensors (dict): the skill's sensor values by name (checked, not read).
            action: the action taken (not used).

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool:
        """Whether the episode ends: only inside the boundary, and only when the goal was built with `should_terminate_in_boundary`.

        Without that flag the answer is False and the boundary is not tested.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken (not used).

        Returns:
            bool: True when `should_terminate_in_boundary` is set and `is_in_boundary` holds.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    def can_terminate(self) -> bool:
        """True: this goal may end an episode, so it counts when a skill asks whether any of its goals can terminate."""
    def to_json(self) -> Dict[str, Any]:
        """The goal's JSON record.

        Returns:
            dict: the record with "type" "AvoidGoal" and the goal's sensor name, name, stop value, target (the target sensor's name when the target is a sensor), tolerance, boundaries, scale, relative-boundary flag and `should_terminate_in_boundary`, as its record type validates and dumps it.
        """
    @staticmethod
    def from_json(json_data: Dict) -> "AvoidGoal":
        """A new `AvoidGoal` built from its JSON record.

        Reads "sensor_name" (default "sensor-unknown"), "name" (default "goal-unknown"), "scale" (default 1.0), "stop_value", "target", "tolerance" (default 0.1), "boundary_left", "boundary_right", "boundary_is_relative" and "should_terminate_in_boundary" (default True); "type" and other keys are ignored.

        Args:
            json_data (dict): the record, as `to_json` writes it.

        Returns:
            AvoidGoal: the rebuilt goal.

        Raises:
            TypeError: when `json_data` is not exactly a dict, or when the record holds values the constructor refuses.
            ValueError: when the record has no target and not both boundaries.
        """
