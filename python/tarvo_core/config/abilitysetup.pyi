from typing import Any, List, Optional, Union

from pydantic import BaseModel

from tarvo_core.agent.scenario.scenario import ScenarioSchema
from tarvo_core.config.abilitykind import SelectorOrderType, SelectorRepeatType, SkillDirector
from tarvo_core.config.runbook import (
    CLSSchema,
    LearningConfig,
    ModelConfig,
    ModelIOConfig,
    ResourcesConfig,
    SkillImplDataSchema,
)
from tarvo_core.schemas.rootlayout import BaseSchema

class SkillControllerOptions(BaseModel):
    """Options of a programmed skill."""
    model_io: ModelIOConfig
    remote_address: Optional[str] = None
    impl_cls: Optional[Union[str, CLSSchema]] = None
    impl_cls_data: SkillImplDataSchema
    scenarios: Optional[List[ScenarioSchema]] = []
    scenarios_current_idx: Optional[int] = 0
    @classmethod
    def build_scenarios(cls, value: Any) -> Any:
        """Read each given scenario through ``ScenarioSchema.build``.

        The default empty list is kept as it is.

        Args:
            value: The ``scenarios`` value as given.

        Returns:
            The list of ``ScenarioSchema`` records.
        """

class SkillDRLOptions(BaseModel):
    """Options of a learning skill."""
    remote_address: Optional[str] = None
    impl_cls: Optional[Union[str, CLSSchema]] = None
    impl_cls_data: SkillImplDataSchema
    learning: LearningConfig
    resources: ResourcesConfig
    model: ModelConfig
    model_io: ModelIOConfig
    scenarios: Optional[List[ScenarioSchema]] = []
    scenarios_current_idx: int = 0
    use_image_nn: bool = False
    @classmethod
    def build_scenarios(cls, value: Any) -> Any:
        """Read each given scenario through ``ScenarioSchema.build``.

        The default empty list is kept as it is.

        Args:
            value: The ``scenarios`` value as given.

        Returns:
            The list of ``ScenarioSchema`` records.
        """

class SkillSelectorOptions(BaseModel):
    """@public

    Options of a selector skill.

    Attributes:
        order_type: the order in which the child skills are selected (fixed or variable)
        repeat_type: how often the selector repeats its selection (once or repeat)
        children: the names of the child skills
    """
    remote_address: Optional[str] = None
    impl_cls: Optional[Union[str, CLSSchema]] = None
    impl_cls_data: SkillImplDataSchema
    order_type: SelectorOrderType = SelectorOrderType.FIXED
    repeat_type: SelectorRepeatType = SelectorRepeatType.ONCE
    learning: LearningConfig
    resources: ResourcesConfig
    model: ModelConfig
    model_io: ModelIOConfig
    scenarios: Optional[List[ScenarioSchema]] = []
    scenarios_current_idx: Optional[int] = 0
    children: List[str] = []
    def __init__(self, **data: Any) -> None: ...
    @classmethod
    def build_scenarios(cls, value: Any) -> Any:
        """Read each given scenario through ``ScenarioSchema.build``.

        The default empty list is kept as it is.

        Args:
            value: The ``scenarios`` value as given.

        Returns:
            The list of ``ScenarioSchema`` records.
        """

class SkillSchema(BaseSchema):
    """Description of a plain skill: its name, kind and options."""
    name: str = ""
    type: Optional[SkillDirector] = None
    config: Optional[Union[SkillDRLOptions, SkillControllerOptions]] = None
    @staticmethod
    def from_skill(skill: Any) -> "SkillSchema":
        """The description of a live skill (a new record)."""
    @classmethod
    def from_json(cls, data: dict) -> Any:  # type: ignore[override]  # a description dictionary only
        """A new skill built from its description document."""
    @classmethod
    def read_config_by_kind(cls, data: Any) -> Any:
        """Read the options of a description mapping by its kind.

        A learning kind's ``config`` mapping is read as ``SkillDRLOptions``, the
        CONTROLLER kind's as ``SkillControllerOptions``; any other input is
        returned unchanged.

        Args:
            data: The value being validated.

        Returns:
            A copy of the mapping with its ``config`` read, or ``data`` itself.
        """

class SkillPopulationSchema(BaseModel):
    """One population of a coordinated population skill."""
    name: str = ""
    skill: Optional[SkillSchema] = None
    amount: int = 1

SKILLS_POPULATION = List[SkillPopulationSchema]
SKILLS_SET = List[SkillSchema]

class SkillCoordinatedOptions(BaseModel):
    """Options of a coordinated skill."""
    remote_address: Optional[str] = None
    impl_cls: Optional[Union[str, CLSSchema]] = None
    impl_cls_data: SkillImplDataSchema
    learning: LearningConfig
    resources: ResourcesConfig
    skills: Union[SKILLS_POPULATION, SKILLS_SET] = []
    scenarios: Optional[List[ScenarioSchema]] = []
    model: ModelConfig
    model_io: ModelIOConfig
    scenarios_current_idx: Optional[int] = 0
    def __init__(self, **data: Any) -> None: ...
    @classmethod
    def build_scenarios(cls, value: Any) -> Any:
        """Read each given scenario through ``ScenarioSchema.build``.

        The default empty list is kept as it is.

        Args:
            value: The ``scenarios`` value as given.

        Returns:
            The list of ``ScenarioSchema`` records.
        """
    @classmethod
    def read_skills(cls, value: Any) -> Any:
        """Read the elements of the ``skills`` list as records.

        A mapping that names a ``skill`` or an ``amount`` becomes a
        ``SkillPopulationSchema``, any other mapping a ``SkillSchema``; records and
        other values stay as they are.

        Args:
            value: The ``skills`` value as given (anything but a list is returned
                unchanged).

        Returns:
            The list with its mappings read as records.
        """

class SkillSelectorSchema(BaseModel):
    """Description of a selector skill."""
    name: str = ""
    type: Optional[SkillDirector] = None
    config: Optional[Union[SkillSelectorOptions, SkillControllerOptions]] = None

class SkillCoordinatedSchema(BaseModel):
    """Description of a coordinated skill."""
    name: str = ""
    type: Optional[SkillDirector] = None
    config: Optional[SkillCoordinatedOptions] = None
