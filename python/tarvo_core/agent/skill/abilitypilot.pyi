from abc import ABC, abstractmethod
from typing import Any, Dict

from tarvo_core.agent.scenario import Scenario

class SkillController(ABC):
    """@public
    The SkillController API specification

    Attributes:
        action_space: the space of the actions that the controller can output
        sensor_space: the kinds of sensors that the controller can process to make decisions
        scenario: the scenario or environment in which the controller operates
    """
    action_space: Any
    sensor_space: Any
    scenario: Any
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """@public

        Create the controller; any arguments are accepted and ignored, so a subclass may hand its own on.

        Sets `action_space`, `sensor_space` and `scenario` to None.
        """
    @abstractmethod
    async def compute_action(self, transformed_sensors: Dict, action: Any) -> Any:
        """@public

        The control logic: the action the agent takes, from the transformed sensors
        and possibly the current or most recent action. Abstract.

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors`.
            action: the current or most recent action.

        Returns:
            The action to take.

        Raises:
            NotImplementedError: "`compute_action` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    async def transform_sensors(self, sensors: Any) -> Any:
        """@public

        Preprocess the raw sensors into the form that the control logic uses.

        Unlike a teacher's, it takes no action.

        Args:
            sensors: the raw sensor values.

        Returns:
            The transformed sensors; the base hands `sensors` back unchanged.
        """
    @abstractmethod
    async def filtered_sensor_space(self) -> Any:
        """@public

        The subset of the sensors that matters to the control logic. Abstract.

        Returns:
            List[str]: sensor names.

        Raises:
            NotImplementedError: "`filtered_sensor_space` method is not implemented", when the base implementation is awaited (a subclass must override it).
        """
    @abstractmethod
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> Any:
        """@public

        Whether the current state and action meet the controller's success criteria. Abstract.

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors`.
            action: the action taken.

        Returns:
            bool

        Raises:
            NotImplementedError: "`compute_success_criteria` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    @abstractmethod
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> Any:
        """@public

        Whether the current state and action justify ending the episode. Abstract.

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors`.
            action: the action taken.

        Returns:
            bool

        Raises:
            NotImplementedError: "`compute_termination` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    def get_sim_sensor_space(self) -> Any:
        """The simulator's sensor space, as last given to `set_sim_sensor_space`.

        Returns:
            The stored space, or None when none was set.
        """
    def set_sim_sensor_space(self, sim_sensor_space: Any) -> None:
        """Store the simulator's sensor space; a later call replaces it.

        Args:
            sim_sensor_space: the space (a gymnasium space), stored as given.
        """
    def get_action_space(self) -> Any:
        """The space of the actions the controller outputs.

        Returns:
            The `action_space` attribute: None until `set_action_space` stores one.

        Raises:
            AttributeError: on an object whose constructor did not set it.
        """
    def set_action_space(self, action_space: Any) -> None:
        """Store the space of the actions the controller outputs; a later call replaces it.

        Args:
            action_space: the space (a gymnasium space), stored as given.
        """
    def is_controller(self) -> bool:
        """True: a controller computes the action itself (the same question a skill answers for its kind).

        Returns:
            bool: always True.
        """
    def add_scenario(self, scenario: Scenario) -> None:
        """Keep the scenario the controller operates in; a later call replaces it.

        Args:
            scenario (Scenario): the scenario, kept as given (no copy, no check).
        """
    def to_json(self) -> Dict[str, Any]:
        """The JSON class record of this controller's class (not of the instance).

        Returns:
            dict: the record with "cls_name", "cls_module", "cls_src" and "cls_deps" that `SerializerJson.serialize_cls` writes; no attribute value travels with it. `from_json` reads it back.
        """
    @staticmethod
    def from_json(data: dict) -> type:
        """The controller class rebuilt from its JSON class record.

        The result is a class, which the caller instantiates itself; the record's source may refer to `SkillController`.

        Args:
            data (dict): a record written by `to_json`.

        Returns:
            type: the rebuilt class.

        Raises:
            TypeError: when `data` is not exactly a dict.
            ValueError: when the record has no class name or class data, or its class data cannot be read back.

        Example:
            cls = SkillController.from_json(MyController().to_json())
            controller = cls()
        """
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Any) -> None: ...
    def __deepcopy__(self, memo: Any) -> "SkillController": ...
