from typing import Any, Dict

from tarvo_core.agent.skill.abilitypilot import SkillController

class SkillControllerJson(SkillController):
    """A ready-made controller that computes nothing.

    Every operation of the controller contract completes at once and yields None, so an object of this class can stand wherever a controller is taken. Its class travels as a JSON class record (`to_json`); `from_json` gives a fresh object.

    Attributes:
        action_space: None.
        observation_space: None.
        scenario: None.
    """
    observation_space: Any
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    async def compute_action(self, transformed_sensors: Dict, action: Any) -> None:
        """No action: yields None.

        Completes at once without reading its arguments.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action taken.

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def transform_sensors(self, sensors: Any) -> None:
        """No transformed sensors: yields None (the contract's default yields `sensors`).

        Completes at once without reading its arguments.

        Args:
            sensors: the raw sensor values (not read).

        Returns:
            None
        """
    async def filtered_observation_space(self) -> None:
        """No observation filter: yields None.

        Returns:
            None
        """
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> None:
        """No success criterion: yields None.

        Completes at once without reading its arguments.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action taken.

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> None:
        """No termination condition: yields None.

        Completes at once without reading its arguments.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action taken.

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def filtered_sensor_space(self) -> None:
        """No sensor filter: yields None.

        Returns:
            None
        """
    def to_json(self) -> Dict[str, Any]:
        """The JSON class record of this object's class (not of the instance).

        Returns:
            dict: the record with "cls_name", "cls_module", "cls_src" and "cls_deps" that `SerializerJson.serialize_cls` writes; no attribute value travels with it.
        """
    @staticmethod
    def from_json(data: dict) -> "SkillControllerJson":  # type: ignore[override]
        """A new `SkillControllerJson`, whatever record it is handed: the record is not read.

        The class is looked up in its own module, so calling this through a subclass still gives a `SkillControllerJson`.

        Args:
            data (dict): a JSON class record (ignored).

        Returns:
            SkillControllerJson: a new object.

        Raises:
            TypeError: when `data` is not exactly a dict.
        """
