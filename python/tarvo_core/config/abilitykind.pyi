from enum import Enum

class SelectorOrderType(str, Enum):
    """The order in which a selector picks its child skills.

    A fixed order ("fixed") or one the selector varies ("variable").
    """
    def __new__(cls, value: str) -> SelectorOrderType: ...
    FIXED = "fixed"
    VARIABLE = "variable"

class SelectorRepeatType(str, Enum):
    """How often a selector makes its selection: again and again ("repeat") or once ("once")."""
    def __new__(cls, value: str) -> SelectorRepeatType: ...
    REPEAT = "repeat"
    ONCE = "once"

class SkillDirector(str, Enum):
    """The kind of a skill, named after the class that implements it.

    A teacher (TEACHER, or TEACHER_GOAL when goals describe it), a controller, a
    selector (SELECTOR, SELECTOR_GOAL, SELECTOR_CONTROLLER) or a coordinated skill
    (COORDINATED_SET, COORDINATED_POPULATION). Members are texts equal to their values.
    """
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
    """A selector's order and repeat options, stored as given."""
    order_type: SelectorOrderType
    repeat_type: SelectorRepeatType
    def __init__(self, order_type: SelectorOrderType, repeat_type: SelectorRepeatType) -> None: ...
