from typing import Any, Dict

from tarvo_core.agent.skill.abilitymentor import SkillCoach

class SkillCoachJson(SkillCoach):
    """A ready-made coach that computes nothing.

    The reward, action-mask, success, termination and action hooks complete at once and yield None; `transform_sensors` and `is_compute_done` are the coach contract's. An object of this class can stand wherever a coach is taken. Its class travels as a JSON class record (`to_json`); `from_json` gives a fresh object. The constructor takes no arguments.
    """
    def __init__(self) -> None: ...
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> None:
        """No reward: yields None.

        Completes at once without reading its arguments.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action taken.
            sim_reward: the simulator's reward.

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_action_mask(self, transformed_sensors: Dict, action: Any) -> None:
        """No action mask: yields None.

        Completes at once without reading its arguments.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action taken.

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> None:  # type: ignore[override]  # answers None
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
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> None:  # type: ignore[override]  # answers None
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
    async def transform_action(self, transformed_sensors: Dict, action: Any) -> None:
        """No adjusted action: yields None (the contract's default yields `action`).

        Completes at once without reading its arguments.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action taken.

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    def to_json(self) -> Dict[str, Any]:
        """The JSON class record of this object's class (not of the instance).

        Returns:
            dict: the record with "cls_name", "cls_module", "cls_src" and "cls_deps" that `SerializerJson.serialize_cls` writes; no attribute value travels with it.
        """
    @staticmethod
    def from_json(data: dict) -> "SkillCoachJson":
        """A new `SkillCoachJson`, whatever record it is handed: the record is not read.

        The class is looked up in its own module, so calling this through a subclass still gives a `SkillCoachJson`.

        Args:
            data (dict): a JSON class record (ignored).

        Returns:
            SkillCoachJson: a new object.

        Raises:
            TypeError: when `data` is not exactly a dict.
        """
