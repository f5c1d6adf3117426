from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional

from tarvo_core.agent.scenario.scenario import Scenario

class SkillTeacher(ABC):
    """@public

    The interface a skill teacher implements

    Attributes:
        action_space: the space of actions that can be taught or performed
        sensor_space: the kinds of sensors the teacher can interpret and act upon
        scenario: the learning scenario or environment in which the teaching takes place

    Subclasses override the four abstract coroutines (`compute_reward`, `compute_success_criteria`, `transform_action`, `filtered_sensor_space`); the other hooks have working defaults.

    Example:
        >>> class ReachTeacher(SkillTeacher):
        ...     async def compute_reward(self, transformed_sensors, action, sim_reward):
        ...         return -abs(transformed_sensors["distance"])
        ...     async def compute_success_criteria(self, transformed_sensors, action):
        ...         return abs(transformed_sensors["distance"]) < 0.01
        ...     async def transform_action(self, transformed_sensors, action):
        ...         return action
        ...     async def filtered_sensor_space(self):
        ...         return ["distance"]
    """
    action_space: Any
    sensor_space: Any
    scenario: Any
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """@public

        Create the teacher; any arguments are accepted and ignored, so a subclass may hand its own on.

        Sets `action_space`, `sensor_space` and `scenario` to None.
        """
    @abstractmethod
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> float:
        """@public

        Compute the reward for an action from the transformed sensors and the simulator's reward, tailored to the learning objective. Abstract.

        A coroutine, as every override must be.

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors` (a sensor named "my_sensor" gives the key "my_sensor").
            action: the action the learner took.
            sim_reward: the simulator's reward for that action.

        Returns:
            float: the reward.

        Raises:
            NotImplementedError: "`compute_reward` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    async def compute_action_mask(self, transformed_sensors: Dict, action: Any) -> List[bool]:
        """@public

        The mask of the actions that are valid or recommended under the current sensors; None means no mask.

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors` (a sensor named "my_sensor" gives the key "my_sensor").
            action: the current action.

        Returns:
            List[bool] or None: the base answers None.

        Raises:
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    @abstractmethod
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool:
        """@public

        Whether the current state and action meet the teacher's success criteria. Abstract.

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors` (a sensor named "my_sensor" gives the key "my_sensor").
            action: the action the learner took.

        Returns:
            bool: True when the criteria are met.

        Raises:
            NotImplementedError: "`compute_success_criteria` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool:
        """@public

        Whether the current state and action justify ending the episode (objectives reached, no progress, other criteria).

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors` (a sensor named "my_sensor" gives the key "my_sensor").
            action: the action the learner took.

        Returns:
            bool: the base answers False: the teacher never asks for termination by itself.

        Raises:
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """@public

        Preprocess the raw sensors from the environment before they are used for decisions or evaluation.

        Args:
            sensors: the raw sensor values.
            action: the current action, which may influence the transformation.

        Returns:
            The transformed sensors; the base hands `sensors` back unchanged.
        """
    @abstractmethod
    async def transform_action(self, transformed_sensors: Dict, action: Any) -> Any:
        """@public

        Adjust the action proposed by the learner, given the transformed sensors, to the teaching objectives. Abstract.

        Args:
            transformed_sensors (Dict): the sensor values by sensor name, after `transform_sensors` (a sensor named "my_sensor" gives the key "my_sensor").
            action: the action the learner proposes.

        Returns:
            The action to take.

        Raises:
            NotImplementedError: "`transform_action` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    @abstractmethod
    async def filtered_sensor_space(self) -> Optional[List[str]]:
        """@public

        The names of the sensors that are relevant to the teaching. Abstract.

        Returns:
            List[str]: sensor names.

        Raises:
            NotImplementedError: "`filtered_sensor_space` method is not implemented", when the base implementation is awaited (a subclass must override it).
        """
    async def is_compute_done(self, transformed_sensors: Any, action: Any) -> bool:
        """@public

        Whether the success criteria and the termination conditions both hold.

        Awaits `compute_success_criteria` and, only when that is true, `compute_termination` (both looked up on the object, so overrides count).

        Args:
            transformed_sensors: the sensor values by sensor name.
            action: the action the learner took.

        Returns:
            The termination answer when success holds, else the success answer.
        """
    def add_scenario(self, scenario: Scenario) -> None:
        """@public

        Associate the teacher with the scenario it teaches in; a later call replaces it.

        Args:
            scenario (Scenario): the scenario, kept as given.
        """
    def _get_name(self) -> Any: ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Any) -> None: ...
    def __deepcopy__(self, memo: Any) -> "SkillTeacher": ...
