from typing import Any, Dict, Optional, Union

from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals.goal import Goal
from tarvo_core.config.runbook import RealValueType

EPS: float

class MaintainGoal(Goal):
    """Rewards a sensor value held near its target; never succeeds nor terminates.

    The reward is the approach goal's: it grows on a logarithmic scale as the value nears the target, with a bonus of `scale` inside the boundary. How long an episode lasts is decided elsewhere.

    Args:
        sensor (str | Sensor): the watched sensor.
        name (str, optional): a display name.
        stop_value, target, tolerance, stop_steps, scale, boundary_left, boundary_right, boundary_is_relative: as for `Goal`.

    Example:
        >>> goal = MaintainGoal("temperature", "Maintain temperature", target=30)
    """
    time_on_target: int = 0
    def __init__(self, sensor: Union[str, Sensor], name: Optional[str] = "",
                 stop_value: Optional[float] = None,
                 target: Optional[Union[float, str, Sensor]] = None,
                 tolerance: float = 0.1, stop_steps: Optional[int] = None,
                 scale: Optional[RealValueType] = 1.0,
                 boundary_left: Optional[RealValueType] = None,
                 boundary_right: Optional[RealValueType] = None,
                 boundary_is_relative: bool = False, *args: Any, **kwargs: Any) -> None: ...
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> float:
        """The step's reward for closeness to the target.

        The reward is -log10(error + 1e-9) / 8, where error is `compute_error` (the squared distance between sensor value and target value), plus `scale` (1.0 when `scale` is None) while the value lies inside the boundary (`is_in_boundary`, which also sends its telemetry event). An exact hit without the bonus gives about 1.125; each tenfold growth of the error costs 0.125.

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
        """Always False: this goal never ends an episode by itself.

        Args:
            transformed_sensors (dict): the skill's sensor values by name (checked, not read).
            action: the action taken (not used).

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    def can_terminate(self) -> bool:
        """False: this goal never ends an episode, whatever the sensor values."""
    def to_json(self) -> Dict[str, Any]:
        """The goal's JSON record.

        Returns:
            dict: the record with "type" "MaintainGoal" and the goal's sensor name, name, stop value, target (the target sensor's name when the target is a sensor), tolerance, boundaries, scale, relative-boundary flag and step limit, as its record type validates and dumps it.
        """
    @staticmethod
    def from_json(json_data: Dict) -> "MaintainGoal":
        """A new `MaintainGoal` built from its JSON record.

        Reads "sensor_name" (default "sensor-unknown"), "name" (default "goal-unknown"), "stop_value", "target", "tolerance" (default 0.1), "stop_steps", "scale" (default 5.0), "boundary_left", "boundary_right" and "boundary_is_relative" (default False); "type" and other keys are ignored.

        Args:
            json_data (dict): the record, as `to_json` writes it.

        Returns:
            MaintainGoal: the rebuilt goal.

        Raises:
            TypeError: when `json_data` is not exactly a dict, or when the record holds values the constructor refuses.
            ValueError: when the record has no target and not both boundaries.
        """
