from enum import Enum

class SelectorOrderType(str, Enum):
    def __new__(cls, value: str) -> SelectorOrderType: ...
    FIXED = "fixed"
    VARIABLE = "variable"

class SelectorRepeatType(str, Enum):
    def __new__(cls, value: str) -> SelectorRepeatType: ...
    REPEAT = "repeat"
    ONCE = "once"

class SkillDirector(str, Enum):
    def __new__(cls, value: str) -> SkillDirector: ...
    TEACHER = "SkillTeacher"
    TEACHER_GOAL = "SkillTeacherGoal"
    CONTROLLER = "SkillController"
    SELECTOR = "SkillSelector"
    SELECTOR_GOAL = "SkillSelectorGoal"
    SELECTOR_CONTROLLER = "SkillSelectorController"
    COORDINATED_SET = "SkillCoordinatedSet"
    COORDINATED_POPULATION = "SkillCoordinatedPopulation"

class SkillSelectorConfig:
    order_type: SelectorOrderType
    repeat_type: SelectorRepeatType
    def __init__(self, order_type: SelectorOrderType, repeat_type: SelectorRepeatType) -> None: ...
