import logging
from abc import ABC
from typing import Any, Dict, List, Union

from tarvo_core.agent.skill.skill import Skill

logger: logging.Logger

class SkillCoordinated(Skill, ABC):
    """@public

    A coordinated skill coordinates multiple skills. Children can be passed as a str (a
    name reference) or as a Skill object (when the coordinated skill is built in a tree
    form, from the skill objects added to the agent's skills list); the coordinated skill
    does not have and will never have access to that list.
    """
    def __init__(self, name: str, impl_cls: Any, **kwargs: Any) -> None: ...
    def get_namme(self) -> str:
        """The name of the coordinated skill (spelled so).

        Returns:
            str: `config.name`.
        """
    def add_skill(self, skill: Union[str, Skill]) -> None:
        """@public

        Add a child, given as a str or as a Skill.

        Args:
            skill (Skill | str): the child.

        Raises:
            NotImplementedError: "This method should be implemented by the child class".
        """
    def get_skills(self) -> List[Skill]:
        """@public

        The children.

        Returns:
            List[Skill]

        Raises:
            NotImplementedError: "This method should be implemented by the child class".
        """
    def get_skill_names(self) -> List[str]:
        """@public

        The names of the children.

        Returns:
            List[str]

        Raises:
            NotImplementedError: "This method should be implemented by the child class".
        """
    def set_checkpoint_uri(self, checkpoint_directory: str) -> None: ...  # type: ignore[override]  # a coordinated skill needs a directory
    def get_checkpoint_uri(self) -> str: ...
    def to_json(self) -> Any:
        """Convert the coordinated skill to its JSON form.

        Raises:
            NotImplementedError: "This method should be implemented by the child class".
        """
    def get_env_init(self) -> dict:
        """The environment initialisation parameters of the coordinated skill.

        Returns:
            dict

        Raises:
            NotImplementedError: "This method should be implemented by the child class".
        """
    @staticmethod
    def from_json(data: Union[dict, str]) -> "SkillCoordinated":
        """Build a coordinated skill from its JSON form.

        Args:
            data (dict | str): the JSON form.

        Raises:
            NotImplementedError: "This method should be implemented by the child class".
        """
    @staticmethod
    def load_from_dir(directory: str) -> "SkillCoordinated": ...
    @staticmethod
    def load_from_url(url: str) -> "SkillCoordinated":  # type: ignore[override]
        """Download a .tar.gz archive to a temporary directory, unpack it and load
        it with load_from_dir.

        Args:
            url (str): the archive's address.

        Raises:
            TypeError: when `url` is not exactly a str.
            NotImplementedError: "This method should be implemented by the child class".
        """
