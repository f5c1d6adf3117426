from typing import Any, Dict, Optional, Union

from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.goals.goal import Goal
from tarvo_core.config.runbook import RealValueType



class MinimizeGoal(Goal):
    """Rewards a lower sensor value; never succeeds nor terminates.

    Needs no target and no boundary: the reward falls as the value rises, stays between 0 and 2 and is 1 at zero (see `compute_reward`). Every reward counts one step.

    Args:
        sensor (str | Sensor): the watched sensor.
        name (str, optional): a display name.
        stop_value, target, tolerance, stop_steps, boundary_left, boundary_right: as for `Goal`; `target` defaults to negative infinity.
        scale (float): here it comes after the boundaries; the record does not keep it. Defaults to 1.0.

    Example:
        >>> goal = MinimizeGoal("energy", "Save energy")
    """
    def __init__(self, sensor: Union[str, Sensor], name: Optional[str] = "",
                 stop_value: Optional[float] = None,
                 target: Optional[float] = ..., tolerance: float = 0.1,
                 stop_steps: Optional[int] = None, boundary_left: Optional[RealValueType] = None,
                 boundary_right: Optional[RealValueType] = None,
                 scale: Optional[RealValueType] = 1.0, *args: Any, **kwargs: Any) -> None: ...
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> float:
        """The step's reward for a low sensor value.

        Counts one step (`steps_taken`), then rewards a falling sensor value (summed when it is a sequence): the reward stays between 0 and 2 and is 1 at zero, a straight line from 1.085 at -5 to 0.915 at 5, and outside that range 1 - tanh(log10(value + 1e-9) / 8) (for negative values the logarithm of their magnitude, with the sign turned), which tends to 0 as the value grows and to 2 as it falls. Target, boundaries and `scale` are not consulted.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken (not used).
            sim_reward: the simulator's reward (not used).

        Returns:
            float: the reward.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
            KeyError: when the watched sensor is missing from `transformed_sensors`.
            ValueError: when the watched sensor's value is None.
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
    async def is_compute_done(self, transformed_sensors: Dict, action: Any) -> Any:
        """Whether the episode is done for this goal: the answer of `compute_termination` alone.

        Unlike the teacher's default, success is not asked first. `compute_termination` is called through the object, so a subclass's termination test decides.

        Args:
            transformed_sensors: the skill's sensor values by name.
            action: the action taken.

        Returns:
            bool: the termination answer (always False for this class).
        """
    def can_terminate(self) -> bool:
        """False: this goal never ends an episode, whatever the sensor values."""
    def to_json(self) -> Dict[str, Any]:
        """The goal's JSON record.

        Returns:
            dict: the record with "type" "MinimizeGoal" and the goal's sensor name, name, stop value, tolerance and stop steps, as its record type validates and dumps it (the record drops the boundaries and the scale and leaves the target null).
        """
    @staticmethod
    def from_json(json_data: Dict) -> "MinimizeGoal":
        """A new `MinimizeGoal` built from its JSON record.

        Reads "sensor_name" (default "sensor-unknown"), "name" (default "goal-unknown"), "stop_value", "tolerance" (default 0.1), "stop_steps", "boundary_left", "boundary_right" and "scale" (default 1.0); "target" is not read; "type" and other keys are ignored.

        Args:
            json_data (dict): the record, as `to_json` writes it.

        Returns:
            MinimizeGoal: the rebuilt goal.

        Raises:
            TypeError: when `json_data` is not exactly a dict, or when the record holds values the constructor refuses.
        """
