from typing import Any, List, Optional

from tarvo_core.agent.skill.skill import Skill

class SkillGroup:
    """@public

    A pair of skills run as a pipeline: the first skill's output feeds the second.
    """
    id: str
    first_skill: Skill
    second_skill: Skill
    def __init__(self, first_skill: Optional[Skill] = None,
                 second_skill: Optional[Skill] = None) -> None:
        """@public

        Create a group from its first and second skill; nothing is checked.

        Args:
            first_skill (Skill, optional): the skill whose output feeds the second.
            second_skill (Skill, optional): the skill that takes the first's output.

        Example:
            >>> with SkillGroup() as group:
            ...     group.set_first_skill(reach)
            ...     group.set_second_skill(grasp)
        """
    def set_first_skill(self, first_skill: Optional[Skill]) -> None:
        """@public

        Replace the first skill.
        """
    def set_second_skill(self, second_skill: Optional[Skill]) -> None:
        """@public

        Replace the second skill.
        """
    def get_first_skill(self) -> Skill:
        """@public

        The first skill.
        """
    def get_second_skill(self) -> Skill:
        """@public

        The second skill.
        """
    def get_skills(self) -> List[Skill]:
        """@public

        The two skills, first then second.

        Returns:
            list: a new two-element list; an empty slot appears as None.
        """
    def to_list(self) -> List[Skill]:
        """@public

        The two skills, first then second (the same as `get_skills`).

        Returns:
            list: a new two-element list; an empty slot appears as None.
        """
    def get_name(self) -> str:
        """@public

        The group's name, sg-[first,second], made of the two skills' names.

        Returns:
            str

        Raises:
            Exception: "SkillGroup needs at least 2 skills" when a slot is empty.
        """
    async def init(self) -> None:
        """@private

        Initialise the first skill, then the second (a coroutine).

        The second starts only once the first has finished; a failure of either reaches the caller.

        Raises:
            Exception: "SkillGroup needs at least 2 skills" when a slot is empty.
        """
    def to_json(self) -> list:
        """@private

        The group document: the two skill documents.

        Returns:
            list: [first skill's `to_json()`, second skill's `to_json()`].
        """
    @staticmethod
    def from_json(data: list) -> "SkillGroup":
        """@private

        Build a group from a group document.

        Args:
            data (list): the document: the first two entries are skill documents, read with `Skill.from_json`.

        Returns:
            SkillGroup: the new group.

        Raises:
            TypeError: when `data` is not a list.
            Exception: "SkillGroup Json needs at least 2 skills" when it has fewer than two entries.
        """
    def __enter__(self) -> "SkillGroup": ...
    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None: ...
