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
    model_io: ModelIOConfig
    remote_address: Optional[str] = None
    impl_cls: Optional[Union[str, CLSSchema]] = None
    impl_cls_data: SkillImplDataSchema
    scenarios: Optional[List[ScenarioSchema]] = []
    scenarios_current_idx: Optional[int] = 0
    @classmethod
    def build_scenarios(cls, value: Any) -> Any: ...

class SkillDRLOptions(BaseModel):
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
    def build_scenarios(cls, value: Any) -> Any: ...

class SkillSelectorOptions(BaseModel):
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
    def build_scenarios(cls, value: Any) -> Any: ...

class SkillSchema(BaseSchema):
    name: str = ""
    type: Optional[SkillDirector] = None
    config: Optional[Union[SkillDRLOptions, SkillControllerOptions]] = None
    @staticmethod
    def from_skill(skill: Any) -> "SkillSchema": ...
    @classmethod
    def from_json(cls, data: dict) -> Any: ...  # type: ignore[override]  # a description dictionary only
    @classmethod
    def read_config_by_kind(cls, data: Any) -> Any: ...

class SkillPopulationSchema(BaseModel):
    name: str = ""
    skill: Optional[SkillSchema] = None
    amount: int = 1

SKILLS_POPULATION = List[SkillPopulationSchema]
SKILLS_SET = List[SkillSchema]

class SkillCoordinatedOptions(BaseModel):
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
    def build_scenarios(cls, value: Any) -> Any: ...
    @classmethod
    def read_skills(cls, value: Any) -> Any: ...

class SkillSelectorSchema(BaseModel):
    name: str = ""
    type: Optional[SkillDirector] = None
    config: Optional[Union[SkillSelectorOptions, SkillControllerOptions]] = None

class SkillCoordinatedSchema(BaseModel):
    name: str = ""
    type: Optional[SkillDirector] = None
    config: Optional[SkillCoordinatedOptions] = None
