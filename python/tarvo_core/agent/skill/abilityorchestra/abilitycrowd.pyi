import logging
from typing import Any, Dict, List, Optional, Union

from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config.abilitysetup import SkillCoordinatedSchema
from tarvo_core.spaces import Dict as DictSpace

logger: logging.Logger

class SkillCoordinatedPopulation(Skill):
    """@public

    Skill populations that act together under a coach class.
    """
    def __init__(self, name: str, impl_cls: Any,
                 config: Union[dict, SkillCoordinatedSchema] = {}, **kwargs: Any) -> None: ...
    def add_skill(self, skill: Union[str, Skill]) -> None:
        """@public

        Refused: populations are added with add_population.

        Args:
            skill: any value.

        Raises:
            Exception: "Cannot add a skill to a coordinated skill population. Add a SkillPopulation instead", always.
        """
    def get_skills(self) -> List[Skill]:
        """@public

        The members list itself.
        """
    def get_skill_names(self) -> List[str]:
        """@public

        The member names of all populations, in order.

        Returns:
            list[str]: each population's `get_skill_names()`, concatenated.
        """
    def get_namme(self) -> str:
        """The name of the coordinated skill (spelled so; the inherited `get_name` returns the same value).

        Returns:
            str: `config.name`.
        """
    def set_checkpoint_uri(self, checkpoint_uri: str) -> None:  # type: ignore[override]  # needs a directory
        """Place the checkpoint under a directory and hand the place to every population.

        The own location becomes "<checkpoint_uri>/<name>"; each population's `set_checkpoint_uri` is then called with that location, in order.

        Args:
            checkpoint_uri (str): the directory under which the coordinated population keeps its checkpoint.

        Raises:
            TypeError: when `checkpoint_uri` is not exactly a str.
        """
    def get_checkpoint_uri(self) -> Optional[str]:
        """The checkpoint location of the coordinated skill, as `set_checkpoint_uri` composed it.

        Returns:
            str or None: the options' `model.checkpoint_uri`.

        Raises:
            TypeError: when the stored location is neither text nor None.
        """
    def get_sim_sensor_space(self) -> Optional[DictSpace]:
        """The simulator sensor spaces of the populations, as one composed space.

        Returns:
            Dict: a space with each population's `get_sim_sensor_space()` repeated under each of its member names, or None as soon as one population has none.
        """
    def get_action_space(self) -> DictSpace:
        """The action spaces of the populations, as one composed space.

        Returns:
            Dict: a space with each population's `get_action_space()` repeated under each of its member names.
        """
    def to_json(self) -> Dict[str, Any]:
        """The description of the coordinated population: its name, kind and options, with each population's own description nested.

        Behind a remote address the options are written as they stand; otherwise the coach class travels as a JSON class record.

        Returns:
            dict: the description's dictionary form ("name", "type", "config").
        """
    @staticmethod
    def from_json(data: Union[dict, str]) -> "SkillCoordinatedPopulation":
        """A coordinated population built from its description, the form `to_json` writes.

        The coach class is rebuilt from its JSON class record, unless the description names a remote address. Members stay descriptions until `init` turns them into objects.

        Args:
            data (dict): the description.

        Returns:
            SkillCoordinatedPopulation: the new object.

        Raises:
            Exception: "Trying to construct a CoordinatedSkillPopulation with unsupported type: '...'" when the description's "type" is not this kind.
            pydantic.ValidationError: when the options do not validate.
        """
    @staticmethod
    def load_from_dir(directory: str) -> "SkillCoordinatedPopulation":
        """A coordinated population read from "coordinated_skill.json" in a directory.

        Args:
            directory (str): the directory that holds the description.

        Returns:
            SkillCoordinatedPopulation: the object that `from_json` builds from the file.

        Raises:
            TypeError: when `directory` is not exactly a str.
            OSError: when the file cannot be read.
            Exception: "Trying to construct a CoordinatedSkillPopulation with unsupported type: '...'" when the description is of another kind.
        """
    @staticmethod
    def load_from_url(url: str) -> None:
        """Does nothing and returns None: a coordinated population is not loaded from a URL.

        Args:
            url (str): ignored once checked.

        Raises:
            TypeError: when `url` is not exactly a str.
        """
    def add_population(self, population: Any) -> None:
        """@public

        Add a population; neither its type nor duplicates are checked.

        Args:
            population (SkillPopulation): appended to the members.
        """
    def get_env_init(self) -> Dict[str, int]:
        """How many agents each population brings, for the environment's initialisation.

        Returns:
            dict: a new dictionary of each population's `get_name()` to its `get_amount()`, in population order (a later population of the same name replaces the earlier entry).
        """
