import logging
from typing import Any, Dict, List, Optional, Union

from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config.abilitysetup import SkillCoordinatedSchema
from tarvo_core.spaces import Dict as DictSpace

logger: logging.Logger

class SkillCoordinatedSet(Skill):
    """@public

    A group of child skills that act together under a coach class.
    """
    def __init__(self, name: str, impl_cls: Any,
                 config: Union[dict, SkillCoordinatedSchema] = {}, **kwargs: Any) -> None: ...
    def add_skill(self, skill: Union[str, Skill]) -> None:
        """@public

        Add a child: a skill object or a skill name (which the agent resolves before use).

        Neither the type nor duplicates are checked.

        Args:
            skill (Skill | str): the child.
        """
    def get_skills(self) -> List[Skill]:
        """@public

        The members list itself.
        """
    def get_skill_names(self) -> List[str]:
        """@public

        The children's names, in order.

        Returns:
            list[str]: each child's `get_name()`.
        """
    def get_namme(self) -> str:
        """The name of the coordinated skill (spelled so; the inherited `get_name` returns the same value).

        Returns:
            str: `config.name`.
        """
    def update(self, other_skill: "SkillCoordinatedSet") -> None:
        """@private

        Update each child from the other set's child at its position.

        Children are paired by position up to the shorter list; each own child's `update` takes its partner.

        Args:
            other_skill (SkillCoordinatedSet): the set to copy from.
        """
    def set_checkpoint_uri(self, checkpoint_directory: str) -> None:  # type: ignore[override]  # needs a directory
        """Place the set's checkpoint under a directory and hand the place to every child.

        The set's own location becomes "<checkpoint_directory>/<set name>"; each child's `set_checkpoint_uri` is then called with that location, in child order.

        Args:
            checkpoint_directory (str): the directory under which the set keeps its checkpoint.

        Raises:
            TypeError: when `checkpoint_directory` is not exactly a str.
        """
    def get_checkpoint_uri(self) -> Optional[str]:
        """The checkpoint location of the coordinated skill, as `set_checkpoint_uri` composed it.

        Returns:
            str or None: the options' `model.checkpoint_uri`.

        Raises:
            TypeError: when the stored location is neither text nor None.
        """
    def get_sim_sensor_space(self) -> Optional[DictSpace]:
        """The simulator sensor spaces of the children, as one composed space.

        Returns:
            Dict: a space with each child's `get_sim_sensor_space()` under the child's name, or None as soon as one child has none.
        """
    def get_action_space(self) -> DictSpace:
        """The action spaces of the children, as one composed space.

        Returns:
            Dict: a space with each child's `get_action_space()` under the child's name (a child without one contributes None).
        """
    def to_json(self) -> Dict[str, Any]:
        """The description of the coordinated skill set: its name, kind and options, with each child's own description nested.

        Behind a remote address the options are written as they stand; otherwise the coach class travels as a JSON class record.

        Returns:
            dict: the description's dictionary form ("name", "type", "config").
        """
    @staticmethod
    def from_json(data: Union[dict, str]) -> "SkillCoordinatedSet":
        """A coordinated skill set built from its description, the form `to_json` writes.

        The coach class is rebuilt from its JSON class record, unless the description names a remote address. Members stay descriptions until `init` turns them into objects.

        Args:
            data (dict): the description.

        Returns:
            SkillCoordinatedSet: the new object.

        Raises:
            Exception: "Trying to construct a CoordinatedSkillSet with unsupported type: '...'" when the description's "type" is not this kind.
            pydantic.ValidationError: when the options do not validate.
        """
    @staticmethod
    def load_from_dir(directory: str) -> "SkillCoordinatedSet":
        """A coordinated skill set read from "coordinated_skill.json" in a directory.

        Args:
            directory (str): the directory that holds the description.

        Returns:
            SkillCoordinatedSet: the object that `from_json` builds from the file.

        Raises:
            TypeError: when `directory` is not exactly a str.
            OSError: when the file cannot be read.
            Exception: "Trying to construct a CoordinatedSkillSet with unsupported type: '...'" when the description is of another kind.
        """
    @staticmethod
    def load_from_url(url: str) -> None:
        """Does nothing and returns None: a coordinated skill set is not loaded from a URL.

        Args:
            url (str): ignored once checked.

        Raises:
            TypeError: when `url` is not exactly a str.
        """
