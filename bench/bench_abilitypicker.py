"""Selector queries of one action-mask step (children count, fixed order, repeat, action space)
on a selector of 8 children, and one composed-space request (get and set of the Dict action
space) on a coordinated set of 8 children; each against Python classes written from the same
behaviour on the same records and Dict. Both Python classes keep the skills' missing-attribute
rule (an unknown attribute reads as None), which selectors and coordinated skills inherit, and
the set reads its members from its options record as the real one does.

Reference: those classes, each query one attribute read and one comparison or construction, the
set's request one pass over the members each way. The answers of a mask step and the composed
space (and the members' spaces after the set) are checked equal before timing."""
from gymnasium import spaces as gym

from benchutil import same
from tarvo_core import spaces
from tarvo_core.agent.skill.abilitypicker import SkillSelector
from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from tarvo_core.agent.skill.abilitymentor import SkillCoach
from tarvo_core.agent.skill.abilityorchestra.abilityensemble import SkillCoordinatedSet
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config.abilitykind import SelectorOrderType, SelectorRepeatType


class Teacher(SkillTeacher):
    pass


class Coach(SkillCoach):
    pass


class PySkillBase:
    """The missing-attribute rule every skill kind inherits."""

    def __getattr__(self, item):
        return self.__dict__.get(item)


class PySelector(PySkillBase):
    def __init__(self, selector):
        self.abilitysetup = selector.abilitysetup

    def get_children(self):
        return self.abilitysetup.children

    def is_fixed_order(self):
        return SelectorOrderType.FIXED == self.abilitysetup.order_type

    def is_repeat(self):
        return SelectorRepeatType.REPEAT == self.abilitysetup.repeat_type

    def get_action_space(self):
        return spaces.Discrete(len(self.abilitysetup.children))


class PySet(PySkillBase):
    def __init__(self, coordinated):
        self.abilitysetup = coordinated.abilitysetup

    def get_skills(self):
        return self.abilitysetup.skills

    def get_action_space(self):
        spaces_by_name = {}
        for child in self.get_skills():
            spaces_by_name[child.get_name()] = child.get_action_space()
        return spaces.Dict(spaces_by_name)

    def set_action_space(self, action_space):
        action_space = spaces.convert_to_tarvo_space(action_space)
        self.action_space = action_space
        for child in self.get_skills():
            child.set_action_space(action_space[child.get_name()])


def mask_step(sel):
    def step():
        return (len(sel.get_children()), bool(sel.is_fixed_order()), bool(sel.is_repeat()),
                sel.get_action_space())
    return step


def space_request(coord):
    def request():
        space = coord.get_action_space()
        coord.set_action_space(space)
        return space
    return request


SELECTOR = SkillSelector("nav", Teacher, {"type": "SkillSelector", "config": {}}, children=[f"c{i}" for i in range(8)])
CHILDREN = [Skill(f"c{i}", Teacher) for i in range(8)]
for i, child in enumerate(CHILDREN):
    child.set_action_space(gym.Discrete(i + 2))
SET = SkillCoordinatedSet("team", Coach, skills=CHILDREN)
PY_SELECTOR, PY_SET = PySelector(SELECTOR), PySet(SET)
assert same(mask_step(SELECTOR)(), mask_step(PY_SELECTOR)())
_space = space_request(SET)()
_members = [c.get_action_space() for c in CHILDREN]
assert same(_space, space_request(PY_SET)()) and same(
    _members, [c.get_action_space() for c in CHILDREN])

CASES = [
    ("selector mask queries, 8 children", mask_step(SELECTOR), mask_step(PY_SELECTOR)),
    ("coordinated set Dict get+set, 8 children", space_request(SET),
     space_request(PY_SET)),
]
