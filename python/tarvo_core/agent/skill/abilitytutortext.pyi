from typing import Any, Dict, List, Optional

from tarvo_core.agent.skill.abilitytutor import SkillTeacher

class SkillTeacherJson(SkillTeacher):
    guidance: Optional[dict]
    constraints: Optional[List[dict]]
    goals: List[Any]
    def __init__(self, guidance: Optional[dict] = {}, goals: Optional[List[dict]] = [],
                 constraints: Optional[List[dict]] = [], *args: Any, **kwargs: Any) -> None:
        """Build a teacher from goal records, guidance and constraints.

        Args:
            guidance (dict, optional): free-form guidance, stored and written back, never interpreted.
            goals (list[dict], optional): goal records (the form a goal's `to_json` writes, "type" naming the goal kind); each becomes a goal object, in order.
            constraints (list[dict], optional): free-form constraints, stored and written back.
            *args: accepted and ignored.
            **kwargs: only `filtered_sensor_space` (a list of sensor names) is read; other keywords are ignored.

        Raises:
            TypeError: when `guidance` is not a dict, or `goals` or `constraints` not a list (None passes), or a goal record not a dict.
            ValueError: when a goal record has no "type" or names no known goal kind.

        Example:
            >>> teacher = SkillTeacherJson(goals=[{"type": "ApproachGoal", "sensor_name": "distance",
            ...                                    "target": 0.0, "boundary_left": -0.1,
            ...                                    "boundary_right": 0.1}])
        """
    async def compute_reward(self, transformed_sensors: Dict, action: Any, sim_reward: Any) -> Any:
        """The sum of the goals' rewards, starting from 0.

        Args:
            transformed_sensors (dict): the skill's sensor values by name, handed to every goal.
            action: the action taken, handed to every goal.
            sim_reward: the simulator's reward, handed to every goal.

        Returns:
            The sum (the integer 0 when there are no goals).

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_action_mask(self, transformed_sensors: Dict, action: Any) -> List[bool]:
        """No action mask: yields None.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action taken (not used).

        Returns:
            None

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_success_criteria(self, transformed_sensors: Dict, action: Any) -> bool:
        """Whether every goal's success criterion holds.

        Goals are asked in order, stopping at the first that fails.

        Args:
            transformed_sensors (dict): the skill's sensor values by name, handed to every goal.
            action: the action taken, handed to every goal.

        Returns:
            bool: True when all goals succeed (also when there are none).

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def compute_termination(self, transformed_sensors: Dict, action: Any) -> bool:
        """Whether some goal asks to end the episode.

        Goals are asked in order, stopping at the first that answers True.

        Args:
            transformed_sensors (dict): the skill's sensor values by name, handed to every goal.
            action: the action taken, handed to every goal.

        Returns:
            bool: True when a goal terminates; False when none does or there are none.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    async def filtered_sensor_space(self) -> List[str]:
        """The sensor names given as the `filtered_sensor_space` keyword of the constructor.

        Returns:
            list[str] or None: the stored list itself (not a copy); an empty list when the keyword was not given.

        Raises:
            TypeError: when the stored value is neither a list nor None.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """The sensors, handed back unchanged.

        Args:
            sensors: the raw sensor values.
            action: the current action (not used).

        Returns:
            `sensors` itself.
        """
    async def transform_action(self, transformed_sensors: Dict, action: Any) -> Any:
        """The action, handed back unchanged.

        Args:
            transformed_sensors (dict): the sensor values by name (checked, not read).
            action: the action proposed by the learner.

        Returns:
            `action` itself.

        Raises:
            TypeError: at the call, when `transformed_sensors` is not exactly a dict.
        """
    @staticmethod
    def from_json(data: dict) -> "SkillTeacherJson":
        """A new teacher built from its JSON description.

        Reads "guidance", "goals", "constraints" and "filtered_sensor_space", each optional (an empty dict or list when absent; a present null passes None); other keys are ignored.

        Args:
            data (dict): the description.

        Returns:
            SkillTeacherJson: the new teacher.

        Raises:
            TypeError: when `data` is not exactly a dict, or as the constructor raises.
        """
    def to_json(self) -> Dict[str, Any]:
        """The teacher's record: its guidance, its goals' records and its constraints.

        Returns:
            dict: the record with the keys "guidance", "goals" (each goal's own `to_json()` record, in order) and "constraints", as the skill implementation data record validates and dumps it.
        """
