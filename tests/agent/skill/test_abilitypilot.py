import pickle
from collections import OrderedDict

import pytest

from contractchecks import check_not_implemented, check_refuses_sensors, check_state_hooks
from tarvo_core.agent.scenario import Scenario
from tarvo_core.agent.skill import abilitypilot
from tarvo_core.agent.skill.abilitypilot import SkillController
from testkit import run


class Controller(SkillController):
    inits = 0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        type(self).inits += 1

    async def compute_action(self, transformed_sensors, action):
        return await super().compute_action(transformed_sensors, action)

    async def filtered_sensor_space(self):
        return ["speed"]

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def compute_termination(self, transformed_sensors, action):
        return False


def test_abstract_operations():
    assert set(SkillController.__abstractmethods__) == {
        "compute_action", "filtered_sensor_space", "compute_success_criteria",
        "compute_termination"}
    with pytest.raises(TypeError):
        SkillController()

    class Partial(SkillController):
        async def compute_action(self, *a): ...
        async def filtered_sensor_space(self): ...
        async def compute_success_criteria(self, *a): ...

    with pytest.raises(TypeError):
        Partial()


def test_construction_and_accessors():
    for c in (Controller(), Controller(1, x=2)):
        assert (c.action_space, c.sensor_space, c.scenario) == (None, None, None)
        assert c.is_controller() is True
    c = Controller()
    assert c.get_action_space() is None and c.get_sim_sensor_space() is None
    space, sim = object(), object()
    assert c.set_action_space(space) is None and c.get_action_space() is space
    assert c.set_sim_sensor_space(sim) is None and c.get_sim_sensor_space() is sim
    first, second = Scenario({}), Scenario({"x": 1})
    c.add_scenario(first)
    c.add_scenario(second)
    assert c.scenario is second


def test_sim_sensor_space_without_base_constructor():
    class Bare(Controller):
        def __init__(self):
            pass

    assert Bare().get_sim_sensor_space() is None


def test_base_bodies():
    c = Controller()
    sensors = object()
    assert run(c.transform_sensors(sensors)) is sensors
    assert run(c.transform_sensors(None)) is None
    with pytest.raises(TypeError):
        c.transform_sensors(sensors, 1)
    coro = c.compute_action({}, 1)
    check_not_implemented(coro, "`compute_action` method is not implemented")
    for name in ("compute_success_criteria", "compute_termination"):
        check_not_implemented(getattr(SkillController, name)(c, {}, 1),
                              f"`{name}` method is not implemented")
    check_not_implemented(SkillController.filtered_sensor_space(c),
                          "`filtered_sensor_space` method is not implemented")


@pytest.mark.parametrize("name", ["compute_action", "compute_success_criteria",
                                  "compute_termination"])
def test_sensor_dictionary_rule(name):
    c = Controller()
    check_refuses_sensors(lambda ts: getattr(SkillController, name)(c, ts, 1))


def test_class_record_round_trip():
    record = Controller().to_json()
    assert list(record) == ["cls_name", "cls_module", "cls_src", "cls_deps"]
    assert record["cls_name"] == "Controller"
    cls = SkillController.from_json(record)
    assert isinstance(cls, type) and cls.__name__ == "Controller"
    assert cls().is_controller() is True
    with pytest.raises(TypeError, match="^Argument 'data' has incorrect type"):
        SkillController.from_json(OrderedDict(record))
    with pytest.raises(ValueError, match="no name was found"):
        SkillController.from_json({})


def test_state_hooks_and_markers():
    c = Controller()
    c.set_action_space([1])
    check_state_hooks(c)
    c.add_scenario(Scenario({"x": 1}))
    twin = pickle.loads(pickle.dumps(c))
    assert twin.scenario.to_json() == c.scenario.to_json() and twin.get_action_space() == [1]
    assert abilitypilot.__doc__.startswith("@public")
    assert SkillController.__doc__.startswith("@public\nThe SkillController API specification")
    assert "Teacher" not in repr(c)
