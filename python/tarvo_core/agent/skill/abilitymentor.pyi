from abc import ABC, abstractmethod
from typing import Any, Dict

class SkillCoach(ABC):
    """@public
    The SkillCoach API specification
    """
    def __init__(self) -> None:
        """@public

        Create the coach; it takes no arguments and sets no attributes.
        """
    @abstractmethod
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> Any:
        """@public

        A customised reward for the agents, from the transformed sensors, their actions and the simulator's reward, so that each skill or role of the group gets its own reward mechanism. Abstract.

        Args:
            transformed_sensors (Dict): the coordinated skill's sensor values by sensor name.
            action (dict): the actions taken by the agents.
            sim_reward: the simulator's reward for the current state and action.

        Returns:
            dict: the rewards, keyed by sub-skill or role.

        Raises:
            NotImplementedError: "`compute_reward` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    async def compute_action_mask(self, transformed_sensors: Dict, action: Any) -> Any:
        """@public

        The mask of the actions permitted under the current sensors (for feasibility, safety or strategy); None means no mask.

        Args:
            transformed_sensors (Dict): the coordinated skill's sensor values by sensor name.
            action (dict): the actions taken by the agents.

        Returns:
            The mask, or None (the base's answer).

        Raises:
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    @abstractmethod
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool:
        """@public

        Whether the current state and action meet the success criteria of the task or strategy. Abstract.

        Args:
            transformed_sensors (Dict): the coordinated skill's sensor values by sensor name.
            action (dict): the actions taken by the agents.

        Returns:
            bool

        Raises:
            NotImplementedError: "`compute_success_criteria` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    @abstractmethod
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool:
        """@public

        Whether the current state and action require the episode to end (goal reached, failure, other criteria). Abstract.

        Args:
            transformed_sensors (Dict): the coordinated skill's sensor values by sensor name.
            action (dict): the actions taken by the agents.

        Returns:
            bool

        Raises:
            NotImplementedError: "`compute_termination` method is not implemented", when the base implementation is awaited (a subclass must override it).
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    async def transform_action(self, transformed_sensors: Dict, action: Any) -> Any:
        """@public

        Adjust the action chosen by the agents to the strategy (correcting errors, improving performance).

        Args:
            transformed_sensors (Dict): the coordinated skill's sensor values by sensor name.
            action (dict): the actions taken by the agents.

        Returns:
            The adjusted actions; the base hands `action` back unchanged.

        Raises:
            TypeError: at the call, when the base implementation gets a `transformed_sensors` that is not exactly a dict.
        """
    async def is_compute_done(self, transformed_sensors: Any, action: Any) -> bool:
        """@public

        Whether the success criteria or the termination conditions have been met.

        Awaits `compute_success_criteria` and, only when that is false, `compute_termination` (both looked up on the object).

        Args:
            transformed_sensors: the coordinated skill's sensor values by sensor name.
            action (dict): the actions taken by the agents.

        Returns:
            The success answer when it is true, else the termination answer.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """@public

        Turn the raw sensors from the environment into the form used for decisions
        and reward (preprocessing, feature extraction).

        Args:
            sensors: the raw sensor values.
            action (dict): the actions taken by the agents.

        Returns:
            The transformed sensors; the base hands `sensors` back unchanged.
        """
    def _get_name(self) -> Any: ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Any) -> None: ...
    def __deepcopy__(self, memo: Any) -> "SkillCoach": ...
