from typing import Any, Dict, List, Optional

from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config.abilitysetup import SkillPopulationSchema

class SkillPopulation:
    """@public

    A skill acted by `amount` identical members, named <name>-1 .. <name>-amount.
    """
    id: str
    name: str
    amount: int
    skill: Skill
    def __init__(self, name: str, impl_cls: Any, amount: int = 1) -> None:
        """Build a population of `amount` members that all act one skill.

        Args:
            name (str): the population's name, the prefix of every member name.
            impl_cls: a `Skill`, held as it is, or an implementation class (a teacher, controller or coach class) from which a new skill named `name` is built.
            amount (int): the number of members; other numbers are truncated to an integer.

        Raises:
            TypeError: when `amount` is not a number or `name` not exactly a str.

        Example:
            >>> scouts = SkillPopulation("scout", MyTeacher, amount=3)
            >>> scouts.get_skill_names()
            ['scout-1', 'scout-2', 'scout-3']
        """
    async def init(self) -> None:
        """Initialise the held skill (a coroutine).

        A held skill description (a skill record) is first turned into a skill; then the skill's `init` is awaited. Each call repeats both steps.

        Raises:
            Exception: "A population requires a skill impl" when no skill is held.
        """
    def __enter__(self) -> "SkillPopulation": ...
    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None: ...
    def get_name(self) -> str:
        """The population's own name (never the held skill's).

        Returns:
            str: the `name` attribute.

        Raises:
            TypeError: when the stored name is neither text nor None.
        """
    def get_amount(self) -> int:
        """@public

        The number of members.

        Returns:
            int: the `amount` attribute.

        Raises:
            TypeError: when the stored amount is not an integer.
        """
    def get_skill(self) -> Skill:
        """@public

        The held skill, the one all members act (not a copy).

        Returns:
            Skill
        """
    def get_skill_names(self) -> List[str]:
        """@public

        The member names: <name>-1 to <name>-<amount>.

        Returns:
            list[str]: a new list, empty when `amount` is 0 or negative.
        """
    def get_impl_cls(self) -> Any:
        """The held skill's implementation class.

        Returns:
            Whatever the held skill's `get_impl_cls` returns.
        """
    def get_action_space(self) -> Any:
        """@public

        The held skill's action space, shared by every member.

        Returns:
            The space, or None when none was set.
        """
    def get_sim_sensor_space(self) -> Any:
        """@public

        The held skill's simulator sensor space, shared by every member.

        Returns:
            The space, or None when none was set.
        """
    def set_action_space(self, action_space: Any) -> None:
        """Hand the action space, unchanged, to the held skill's `set_action_space`.

        Args:
            action_space: the space every member acts in.
        """
    def set_sim_sensor_space(self, sim_sensor_space: Any) -> None:
        """Hand the simulator's sensor space, unchanged, to the held skill's `set_sim_sensor_space`.

        Args:
            sim_sensor_space: the space every member senses.
        """
    def set_checkpoint_uri(self, checkpoint_uri: str) -> None:
        """@public

        Set the held skill's checkpoint place.

        Args:
            checkpoint_uri (str): handed, unchanged, to the held skill's `set_checkpoint_uri`.

        Raises:
            TypeError: when `checkpoint_uri` is not exactly a str.
        """
    def get_checkpoint_uri(self) -> Optional[str]:
        """@public

        The held skill's checkpoint place.

        Returns:
            str or None
        """
    def is_teacher(self) -> bool:
        """@public

        True: a population is trained as a teacher-like skill, whatever skill it holds.

        Returns:
            bool
        """
    def is_controller(self) -> bool:
        """@public

        False: a population is never a programmed skill.

        Returns:
            bool
        """
    def has_custom_sensor_space(self) -> bool:
        """@private

        False: a population declares no custom sensor space.
        """
    def has_custom_action_space(self) -> bool:
        """@private

        False: a population declares no custom action space.
        """
    def to_json(self) -> SkillPopulationSchema:
        """The population's description record.

        Returns:
            SkillPopulationSchema: the record (not a dictionary) of the population's name, the held skill's own description and the amount; its `model_dump()` is the JSON form.
        """
    @staticmethod
    def from_json(data: Dict[str, Any]) -> "SkillPopulation":
        """A population built from its description.

        Reads "name" (default ""), "skill" (the held skill's description, read by `Skill.from_json`; default an empty description) and "amount" (default 1).

        Args:
            data (dict): the description, the dictionary form of what `to_json` writes.

        Returns:
            SkillPopulation: the new population.

        Raises:
            AttributeError: when `data` has no `get` method.
            TypeError: as the constructor raises.
        """
    @staticmethod
    def load_from_dir(directory: str) -> "SkillPopulation":
        """A population read from "coordinated_population.json" in a directory.

        Args:
            directory (str): the directory that holds the description.

        Returns:
            SkillPopulation: what `from_json` builds from the file.

        Raises:
            TypeError: when `directory` is not exactly a str.
            OSError: when the file cannot be read.
        """
