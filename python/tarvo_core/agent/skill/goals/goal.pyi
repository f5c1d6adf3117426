from abc import abstractmethod
from typing import Any, Dict, List, Optional, Union

from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from tarvo_core.config.runbook import RealValueType

class Goal(SkillTeacher):
    """A teacher that watches one sensor against a target and a boundary.

    The base of the ready-made goals (approach, avoid, maintain, maximize, minimize and the coordinated goal): it keeps the shared settings and supplies the sensor and target look-ups, the squared error, the step counter, the termination rule and the boundary test. A goal kind defines the success criterion, `can_terminate` and the JSON record; `Goal` itself cannot be instantiated.

    Args:
        sensor (str | Sensor): the watched sensor, by name or as a `Sensor` (only its name is kept).
        name (str, optional): a display name.
        stop_value (float, optional): with a target, the largest distance from it before the episode ends; without one, a threshold on the value itself.
        target (float | str | Sensor, optional): a number, or a second sensor (by name or object) whose value is the target; without one, the midpoint of the boundaries.
        tolerance (float): the distance from the target within which the episode ends (when no stop value is set). Defaults to 0.1.
        stop_steps (int, optional): the number of counted steps after which the episode ends.
        scale (float, optional): the reward scale of the goal kind. Defaults to 1.0; None stands for 1.0 wherever the scale is used.
        boundary_left (float, optional): the lower end of the boundary (inclusive).
        boundary_right (float, optional): the upper end of the boundary (inclusive).
        boundary_is_relative (bool): test the boundary against the distance to the target rather than the value. Defaults to False.
        *args, **kwargs: accepted and ignored.

    Raises:
        TypeError: for a sensor, stop value, target, tolerance, name or step limit of the wrong kind.
        ValueError: when there is no target and not both boundaries.
    """
    sensor_name: str
    target_name: Any
    name: Optional[str]
    target: Optional[Union[RealValueType, str, Sensor]]
    tolerance: float
    stop_value: Optional[float]
    stop_steps: Optional[int]
    steps_taken: int
    boundary_left: Optional[RealValueType] = None
    boundary_right: Optional[RealValueType] = None
    scale: Optional[RealValueType] = 1.0
    boundary_is_relative: bool = False
    def __init__(self, sensor: Union[str, Sensor], name: Optional[str] = "",
                 stop_value: Optional[float] = None,
                 target: Optional[Union[float, str, Sensor]] = None,
                 tolerance: float = 0.1, stop_steps: Optional[int] = None,
                 scale: Optional[RealValueType] = 1.0,
                 boundary_left: Optional[RealValueType] = None,
                 boundary_right: Optional[RealValueType] = None,
                 boundary_is_relative: bool = False, *args: Any, **kwargs: Any) -> None: ...
    def _normalize_value(self, value: RealValueType, r_min: int = 0, r_max: int = 1) -> Any:
        """The value mapped linearly from the boundary interval onto [r_min, r_max], times `scale` (1.0 when `scale` is None).

        Args:
            value (float): a value within the boundaries.
            r_min (int): the image of `boundary_left`. Defaults to 0.
            r_max (int): the image of `boundary_right`. Defaults to 1.

        Returns:
            float: the mapped value.

        Raises:
            ValueError: "Could not normalize ..." when `value` lies outside the boundaries.
            TypeError: when a boundary is unset.
        """
    async def get_sensor_value(self, transformed_sensors: Dict) -> Any:
        """The watched sensor's value, raw (not normalised).

        A value that can be iterated (a list, a tuple, an array) is summed.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.

        Returns:
            The value.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
            KeyError: when the watched sensor is missing from `transformed_sensors`.
            ValueError: when the watched sensor's value is None.
        """
    async def get_target_value(self, transformed_sensors: Dict) -> Any:
        """The target value: the constant target, or the target sensor's current value.

        A target sensor named by text is read and summed like the watched sensor (and must not be None); one given as a `Sensor` is read as stored.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.

        Returns:
            The target value.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
            KeyError: when the target sensor is missing from `transformed_sensors`.
            ValueError: when the target sensor's value (named by text) is None.
        """
    async def compute_error(self, transformed_sensors: Dict) -> Any:
        """The squared error: (sensor value - target value) ** 2, neither normalised nor rooted.

        Both values are read through `get_sensor_value` and `get_target_value` of the object, so a subclass's versions count.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.

        Returns:
            The squared error.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
            KeyError: when the watched sensor is missing from `transformed_sensors`.
            ValueError: when the watched sensor's value is None.
        """
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> Any:
        """Count one step (`steps_taken`) and return None; each goal kind replaces this hook with its reward.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken (not used).
            sim_reward: the simulator's reward (not used).

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    @abstractmethod
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> Any:
        """Abstract: whether the goal's success criterion holds. Each goal kind defines it.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken.

        Returns:
            bool: in a goal kind; the base answers None.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def normalize(self, value: RealValueType) -> Any:
        """The value scaled onto [0, 1] by the boundaries: (value - boundary_left) / (boundary_right - boundary_left).

        The result is not clipped; without both boundaries the value comes back unchanged.

        Args:
            value (float): the value to scale.

        Returns:
            float: the scaled value.
        """
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> Any:
        """Whether the episode ends: the step limit, the stop value or the tolerance around the target.

        True when `steps_taken` has reached `stop_steps`, or else by the first of these that applies: with a stop value and a target, the distance from the target has reached the stop value; with a target and a tolerance, the value lies within the tolerance of the target; with a stop value alone, the value has reached it.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken (not used).

        Returns:
            bool

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
            KeyError: when the watched sensor is missing from `transformed_sensors`.
            ValueError: when the watched sensor's value is None.
        """
    async def is_in_boundary(self, transformed_sensors: Dict) -> Any:
        """Whether the value lies within [boundary_left, boundary_right], both ends included.

        With `boundary_is_relative` the distance to the target is tested instead of the value. Every call with both boundaries set sends a "goal" / "is_in_boundary" telemetry event with the value and the boundaries.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.

        Returns:
            bool: False when either boundary is unset.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
            KeyError: when the watched sensor is missing from `transformed_sensors`.
            ValueError: when the watched sensor's value is None.
        """
    @abstractmethod
    def can_terminate(self) -> Optional[bool]:
        """Abstract: whether the goal can end an episode by itself.

        A goal that cannot is unfit to stand before another goal under the THEN strategy of a coordinated goal, since the goals after it would never be reached.

        Returns:
            bool: in a goal kind; the base answers None.
        """
    async def filtered_sensor_space(self) -> Optional[List[str]]:
        """The names of the sensors the goal needs; the base names none.

        Returns:
            list[str] or None: None here; a subclass may answer a list of sensor names.
        """
    async def compute_action_mask(self, transformed_sensors: Dict, action: Any) -> Any:
        """The action mask under the current sensors; goals mask nothing.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action taken (not used).

        Returns:
            None: no mask.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def transform_action(self, transformed_sensors: Dict, action: Any) -> Any:
        """The action, handed back unchanged: goals shape only reward, success and termination.

        Args:
            transformed_sensors (dict): the skill's sensor values by name.
            action: the action proposed by the learner.

        Returns:
            `action` itself.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """The sensors, handed back unchanged.

        Args:
            sensors: the raw sensor values (any kind).
            action: the current action (not used).

        Returns:
            `sensors` itself.
        """
    def _get_name(self) -> Any: ...
    @abstractmethod
    def to_json(self) -> Optional[Dict[str, Any]]:
        """Abstract: the goal's JSON record, a dictionary whose "type" names the goal kind.

        Returns:
            dict: in a goal kind; the base answers None.
        """
    @staticmethod
    @abstractmethod
    def from_json(json_data: Dict) -> Any:
        """Abstract: a goal rebuilt from its JSON record.

        Takes the record only (no instance or class); each goal kind defines it as a static method.

        Args:
            json_data (dict): the record, as `to_json` writes it.

        Returns:
            Goal: in a goal kind; the base answers None.

        Raises:
            TypeError: when `json_data` is not exactly a dict.
        """
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Dict[str, Any]) -> None: ...
