"""Skill: one skill-processor request on a skill (remote test, name, both space setters with
spaces of the package's kinds, both getters, the custom-space flags, the kind test and the current
scenario over three scenarios), against a Python class written from the same behaviour on the
same records.

Reference: that class, each operation one read or one write of the options record (the spaces
through the package's convert_to_tarvo_space, as ours takes them), the warning formatted only on
its path. Every answer of the request is checked equal before timing, for both sensor spaces."""
import copy
import uuid

import numpy as np

from benchutil import same
from tarvo_core import spaces
from tarvo_core.agent.scenario.scenario import Scenario, ScenarioSchema
from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from tarvo_core.agent.skill.skill import Skill, logger
from tarvo_core.config import abilitysetup as sc
from tarvo_core.config.abilitykind import SkillDirector


class Teacher(SkillTeacher):
    pass


TEACHING = (SkillDirector.TEACHER, SkillDirector.TEACHER_GOAL,
            SkillDirector.COORDINATED_POPULATION, SkillDirector.COORDINATED_SET,
            SkillDirector.SELECTOR, SkillDirector.SELECTOR_GOAL)


class PySkill:
    """The operations of the request, as a plain Python class over the same records.

Reference: that class, each operation one read or one write of the options record (the spaces
through the package's convert_to_tarvo_space, as ours takes them), the warning formatted only on
its path. Every answer of the request is checked equal before timing, for both sensor spaces."""

    def __init__(self, skill_name, impl_cls, config=None):
        self.id = "skill-" + str(uuid.uuid4())
        self.config = config
        self.config.name = skill_name
        self.abilitysetup = config.config
        self.impl_cls = impl_cls
        self.done_training = False

    def __getattr__(self, item):
        return self.__dict__.get(item)

    def is_remote(self):
        address = self.abilitysetup.remote_address
        return address is not None and address.startswith("http")

    def get_name(self):
        return self.config.name

    def is_teacher(self):
        return self.config.type in TEACHING

    def set_action_space(self, action_space):
        action_space = spaces.convert_to_tarvo_space(action_space)
        if self.abilitysetup.model_io.custom_action_space:
            logger.warning(f"Trying to set{self.get_name()}'s action space according to sim, "
                           "but it is manually set")
            return
        self.abilitysetup.model_io.action_space = action_space

    def set_sim_sensor_space(self, sim_sensor_space):
        sim_sensor_space = spaces.convert_to_tarvo_space(sim_sensor_space)
        if self.abilitysetup.model_io.custom_sensor_space:
            return
        self.abilitysetup.model_io.sensor_space = sim_sensor_space

    def get_action_space(self):
        return self.abilitysetup.model_io.action_space

    def get_sim_sensor_space(self):
        return self.abilitysetup.model_io.sensor_space

    def has_custom_action_space(self):
        return self.abilitysetup.model_io.custom_action_space

    def has_custom_sensor_space(self):
        return self.abilitysetup.model_io.custom_sensor_space

    def get_current_scenario(self):
        scenarios = self.abilitysetup.scenarios
        if not scenarios:
            return None
        entry = scenarios[-1] if self.done_training else \
            scenarios[self.abilitysetup.scenarios_current_idx]
        if isinstance(entry, Scenario):
            return entry
        if isinstance(entry, ScenarioSchema):
            return Scenario.from_json(entry.model_dump())
        return Scenario.from_json(entry)


def make(cls, impl):
    schema = sc.SkillSchema(type=SkillDirector.TEACHER, config=sc.SkillDRLOptions())
    s = cls("pick", impl, schema)
    for i in range(3):
        s.abilitysetup.scenarios.append(Scenario({"x": float(i)}))
    s.abilitysetup.scenarios_current_idx = 1
    return s


ACTION = spaces.Box(low=-1.0, high=1.0, shape=(2,), dtype=np.float32)
SENSORS = spaces.Box(low=-5.0, high=5.0, shape=(3,), dtype=np.float32)
DICT_SENSORS = spaces.Dict({"pos": SENSORS, "mode": spaces.Discrete(3)})
NATIVE, REFERENCE = make(Skill, Teacher), make(PySkill, Teacher)


def request(s, sensors=SENSORS):
    remote = s.is_remote()
    name = s.get_name()
    s.set_action_space(ACTION)
    s.set_sim_sensor_space(sensors)
    return (remote, name, s.get_action_space(), s.get_sim_sensor_space(),
            s.has_custom_action_space(), s.has_custom_sensor_space(), s.is_teacher(),
            s.get_current_scenario())


for _sensors in (SENSORS, DICT_SENSORS):
    _a, _b = request(NATIVE, _sensors), request(REFERENCE, _sensors)
    assert same(_a[:-1], _b[:-1]) and _a[2] == ACTION and _a[3] == _sensors
    assert _a[-1] is NATIVE.abilitysetup.scenarios[1]
    assert _b[-1] is REFERENCE.abilitysetup.scenarios[1]
assert copy.copy(NATIVE) is NATIVE

CASES = [
    ("skill: one skill-processor request, box spaces", lambda: request(NATIVE),
     lambda: request(REFERENCE)),
    ("skill: one skill-processor request, dict sensor space",
     lambda: request(NATIVE, DICT_SENSORS), lambda: request(REFERENCE, DICT_SENSORS)),
]
