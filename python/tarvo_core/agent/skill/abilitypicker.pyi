from typing import Any, Dict, List, Union

from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config.abilitykind import SkillDirector
from tarvo_core.config.abilitysetup import SkillSelectorSchema
from tarvo_core.spaces import Discrete

class SkillSelector(Skill):
    """@public

    A skill that chooses which of its child skills acts: learned when implemented by a
    teacher, programmed when implemented by a controller.
    """
    current_skill_selection_index: int
    current_selection: int
    def __init__(self, name: str, impl_cls: Any,
                 config: Union[dict, SkillSelectorSchema] = {}, **kwargs: Any) -> None:
        """@public

        Create a selector from its name, implementation and description.

        Args:
            name (str): the selector's name.
            impl_cls (type): a `SkillTeacher` subclass (the choice is learned) or a `SkillController` subclass (user code computes it).
            config (dict | SkillSelectorSchema): the description; a record is used as given and written into. Defaults to an empty description.
            **kwargs: options for `process_kwargs`, among them `children`, `needs_warmup`, `fixed_order` and `repeat`.

        Example:
            >>> selector = SkillSelector("pick", PickTeacher, children=["reach", "grasp"])
        """
    def get_type_from_impl_cls(self, impl_cls: Any) -> SkillDirector:
        """@private

        The selector kind of an implementation class: SELECTOR for a teacher, SELECTOR_CONTROLLER for a controller.

        The class is instantiated with no arguments to find out.

        Args:
            impl_cls (type): the implementation class.

        Returns:
            SkillDirector

        Raises:
            Exception: "Unknown implementation class" for any other class.
        """
    def add_child(self, skill: Union[str, Skill]) -> None:
        """@public

        Append a child: a skill (stored by name) or a name.

        Args:
            skill (Skill | str): the child; a skill object is kept as its name.
        """
    def get_children(self) -> List[Union[str, Skill]]:
        """@public

        The children list itself.
        """
    def set_children(self, children: list) -> None:
        """@public

        Replace the children by a copy of the given list.

        Args:
            children (list): skills or skill names, kept as given.

        Raises:
            TypeError: when `children` is not a list.
        """
    def is_fixed_order(self) -> bool:
        """@public

        Whether the children are selected in a fixed order.
        """
    def is_repeat(self) -> bool:
        """@public

        Whether the selection repeats.
        """
    def get_config(self) -> SkillSelectorSchema:
        """@public

        The description record.
        """
    def needs_warmup(self) -> bool:
        """@public

        Whether training starts with a warm-up.
        """
    def get_needs_warmup(self) -> bool:
        """@public

        Whether training starts with a warm-up.
        """
    def set_needs_warmup(self, value: Any) -> None:
        """@public

        Set whether training starts with a warm-up.
        """
    def get_action_space(self) -> Discrete:
        """@public

        One discrete choice per child.

        Returns:
            Discrete: a space of as many choices as there are children.
        """
    def __enter__(self) -> "SkillSelector": ...
    def to_json(self) -> Dict[str, Any]:
        """@public

        The selector's description document.

        Returns:
            dict: "name", "type" and "config" (the options with the children, the order and repeat settings and the curriculum); the implementation travels as a JSON class record, or as the remote address.

        Raises:
            Exception: when the selector's kind is not a selector kind.
        """
    @staticmethod
    def from_json(data: Dict[str, Any]) -> "SkillSelector":
        """@public

        A new selector built from its description document (the form `to_json` writes).

        A goal-described selector is implemented by `SkillTeacherJson`; otherwise the implementation class is rebuilt from its JSON class record. The caller's document is not changed.

        Args:
            data (dict): the description document.

        Returns:
            SkillSelector: the new selector (not initialised).

        Raises:
            Exception: when the document's kind is not a selector kind.
            pydantic.ValidationError: when the options do not validate.
        """
    @staticmethod
    def load_from_dir(directory: str) -> "SkillSelector":
        """@public

        A new selector read from the directory's skill.json.

        Args:
            directory (str): the directory that holds the description document.

        Returns:
            SkillSelector: what `from_json` builds from the file.

        Raises:
            TypeError: when `directory` is not exactly a str.
            OSError: when the file cannot be read.
        """
    def make_children_by_reference(self) -> None:
        """@public

        Replace the child skills in the children list by their names.
        """
