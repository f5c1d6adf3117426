import copy
import pickle
from collections import OrderedDict

import numpy as np
import pytest

from contractchecks import check_refuses_sensors, check_state_hooks
from cyclechecks import assert_cycles_collected
from goalchecks import goal_events  # noqa: F401  (fixture)
from tarvo_core.agent.perceptor.perceptor import Perceptor
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from tarvo_core.agent.skill.goals.goal import Goal
from testkit import run


class Plain(Goal):
    """The base with its abstract members filled in."""

    async def compute_success_criteria(self, transformed_sensors, action):
        return True

    def can_terminate(self):
        return True

    def to_json(self):
        return {}

    @staticmethod
    def from_json(json_data):
        return None


def goal(**kw):
    kw.setdefault("target", 0)
    return Plain("s", **kw)


def test_abstract_members():
    assert isinstance(goal(), SkillTeacher)
    with pytest.raises(TypeError, match="abstract"):
        Goal("s", target=1)
    for missing in ("compute_success_criteria", "can_terminate", "to_json", "from_json"):
        ns = {k: v for k, v in vars(Plain).items() if k != missing}
        with pytest.raises(TypeError, match=missing):
            type("Partial", (Goal,), ns)("s", target=1)
    assert Goal.from_json({}) is None
    with pytest.raises(TypeError, match="json_data"):
        Goal.from_json(OrderedDict())


def test_construction_and_class_defaults():
    g = Plain(Sensor("speed"), "n", None, None, 0.5, 4.0, 2, 2, 4, "yes", "extra", more=1)
    assert vars(g) == {"sensor_name": "speed", "target_name": None, "name": "n",
                       "target": 3.0, "tolerance": 0.5, "stop_value": None, "stop_steps": 4,
                       "steps_taken": 0, "boundary_left": 2, "boundary_right": 4, "scale": 2,
                       "boundary_is_relative": True}
    assert type(g.target) is float and type(g.stop_steps) is int
    target = Sensor("goal")
    g = goal(target=target, stop_steps=2.9, stop_value=np.float64(1.5))
    assert (g.target, g.target_name, g.stop_steps) == (target, "goal", 2)
    assert goal(target=0).target == 0
    bare = Plain.__new__(Plain)
    assert (bare.boundary_left, bare.boundary_right, bare.scale, bare.boundary_is_relative) == (
        None, None, 1.0, False)


@pytest.mark.parametrize("kw, error, text", [
    ({"sensor": 5}, TypeError, "sensor must be a string or Sensor, got int"),
    ({"sensor": Perceptor()}, TypeError, "sensor must be a string or Sensor, got Perceptor"),
    ({"stop_value": "1"}, TypeError, "stop_value must be a number or None"),
    ({"stop_value": np.int64(1)}, TypeError, "stop_value must be a number or None"),
    ({"target": [1]}, TypeError, "target must be a number, Sensor, string or None"),
    ({"target": np.array(1.0)}, TypeError, "target must be a number, Sensor, string or None"),
    ({"tolerance": None}, TypeError, "tolerance must be a number"),
    ({"target": None, "boundary_left": 1}, ValueError,
     "If target is None, boundary_left and boundary_right must be set"),
    ({"name": 5}, TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"stop_steps": "5"}, TypeError,
     "Argument 'stop_steps' has incorrect type (expected int, got str)"),
])
def test_construction_refused(kw, error, text):
    kw = {"sensor": "s", "target": 1, **kw}
    with pytest.raises(error) as err:
        Plain(**kw)
    assert str(err.value) == text


@pytest.mark.parametrize("value, expected", [
    (2.5, 2.5), ([1, 2, 3], 6), ([], 0), ((0.5, 0.25), 0.75), (np.float64(2.0), 2.0)])
def test_sensor_value(value, expected):
    assert run(goal().get_sensor_value({"s": value})) == expected


def test_sensor_value_edges():
    cols = run(goal().get_sensor_value({"s": np.arange(6).reshape(2, 3)}))
    assert cols.tolist() == [3, 5, 7]
    with pytest.raises(ValueError) as err:
        run(goal().get_sensor_value({"s": None}))
    assert str(err.value) == "Sensor 's' value is 'None'"
    with pytest.raises(KeyError):
        run(goal().get_sensor_value({}))
    with pytest.raises(TypeError):
        run(goal().get_sensor_value({"s": "abc"}))


def test_target_value():
    by_sensor = goal(target=Sensor("t"))
    assert run(by_sensor.get_target_value({"t": [1, 2]})) == [1, 2]
    assert run(by_sensor.get_target_value({"t": None})) is None
    by_name = goal(target="t")
    assert run(by_name.get_target_value({"t": [1, 2]})) == 3
    with pytest.raises(ValueError) as err:
        run(by_name.get_target_value({"t": None}))
    assert str(err.value) == "Sensor 't' value is 'None'"
    assert run(goal(target=7).get_target_value({})) == 7
    assert run(goal(target="t").compute_error({"s": 1, "t": [2, 2]})) == 9


@pytest.mark.parametrize("s, t, expected", [(3.0, 1.0, 4.0), (3, 1, 4), (1.5, 2, 0.25)])
def test_compute_error(s, t, expected):
    r = run(goal(target=t).compute_error({"s": s}))
    assert r == expected and type(r) is type(expected)


def test_step_counting_and_passthrough():
    g = goal()
    action = object()
    sensors = object()
    assert run(g.compute_reward({}, None, None)) is None
    assert run(g.compute_reward({}, None, None)) is None
    assert g.steps_taken == 2
    assert run(g.filtered_sensor_space()) is None
    assert run(g.compute_action_mask({}, action)) is None
    assert run(g.transform_action({}, action)) is action
    assert run(g.transform_sensors(sensors, action)) is sensors


def test_termination_rule():
    g = goal(target=10, stop_steps=3, tolerance=0.5)
    ts = {"s": 0}
    for _ in range(2):
        run(g.compute_reward(ts, None, None))
        assert run(g.compute_termination(ts, None)) is False
    run(g.compute_reward(ts, None, None))
    assert run(g.compute_termination(ts, None)) is True
    # a stop value skips the tolerance test: on target goes on, at the distance stops
    g = goal(target=10, stop_value=2, tolerance=5)
    assert run(g.compute_termination({"s": 10}, None)) is False
    assert run(g.compute_termination({"s": 8}, None)) is True
    assert run(g.compute_termination({"s": 12.5}, None)) is True
    # tolerance (inclusive)
    g = goal(target=10, tolerance=0.5)
    assert [run(g.compute_termination({"s": v}, None)) for v in (9.5, 9.4, 10.5, 11)] == [
        True, False, True, False]
    # without a target the stop value is a threshold on the value itself
    g = goal(target=10, stop_value=3)
    g.target = None
    assert [run(g.compute_termination({"s": v}, None)) for v in (2, 3)] == [False, True]
    # the target value is read on every call
    g = goal(target="t", stop_steps=1)
    with pytest.raises(KeyError):
        run(g.compute_termination({"s": 1}, None))


@pytest.mark.parametrize("value, inside", [(0, True), (1, True), (0.5, True), (-1e-9, False),
                                           (1.000001, False)])
def test_boundary_inclusive(value, inside):
    assert run(goal(boundary_left=0, boundary_right=1).is_in_boundary({"s": value})) is inside


def test_boundary_relative_and_missing():
    g = goal(target=10, boundary_left=-1, boundary_right=1, boundary_is_relative=True)
    assert [run(g.is_in_boundary({"s": v})) for v in (8.9, 9, 10, 11, 11.1)] == [
        False, True, True, True, False]
    assert run(goal(boundary_left=0).is_in_boundary({"s": 0})) is False


def test_boundary_events(goal_events):
    inside = goal(target=10, boundary_left=-1, boundary_right=1, boundary_is_relative=True)
    assert run(inside.is_in_boundary({"s": 10.5})) is True
    assert run(inside.is_in_boundary({"s": 20})) is False
    assert run(goal(boundary_left=0).is_in_boundary({"s": 0})) is False
    events = goal_events(2)
    assert events == [
        ("goal", "is_in_boundary", {"value": 0.5, "boundary_left": -1, "boundary_right": 1}),
        ("goal", "is_in_boundary", {"value": 10.0, "boundary_left": -1, "boundary_right": 1}),
    ]
    assert list(events[0][2]) == ["value", "boundary_left", "boundary_right"]


def test_normalisations():
    g = goal(boundary_left=10, boundary_right=20)
    assert run(g.normalize(15)) == 0.5 and run(g.normalize(25)) == 1.5
    assert run(goal().normalize(7)) == 7
    with pytest.raises(ZeroDivisionError):
        run(goal(boundary_left=1, boundary_right=1).normalize(1))
    g = goal(boundary_left=0, boundary_right=10, scale=2)
    assert g._normalize_value(5) == 1.0 and g._normalize_value(0) == 0
    assert g._normalize_value(10, 0, 3.9) == 6.0
    for bad in (11, -1):
        with pytest.raises(ValueError) as err:
            g._normalize_value(bad)
        assert str(err.value) == (
            f"Could not normalize '{bad}' for boundaries [0, 10] and scale '2'. Change the "
            "boundaries with `boundary_left` and `boundary_right` or ensure you receive a "
            "smaller value.")
    with pytest.raises(TypeError, match="r_min"):
        g._normalize_value(5, None)


class InBoundary:
    """A kind's boundary test answered in Python: the reward awaits the hooks instead of taking
    the native path."""

    async def is_in_boundary(self, transformed_sensors):
        return True


def _kind(name):
    from tarvo_core.agent.skill.goals.holdaim import MaintainGoal
    from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
    from tarvo_core.agent.skill.goals.shunaim import AvoidGoal
    return {"approach": ApproachGoal, "maintain": MaintainGoal, "avoid": AvoidGoal}[name]


@pytest.mark.parametrize("hooks", ["native", "python"])
@pytest.mark.parametrize("made", ["constructor", "record", "assigned"])
@pytest.mark.parametrize("kind, inside", [("approach", 2.125), ("maintain", 2.125),
                                          ("avoid", -1.1249999999999998)])
def test_a_scale_of_none_is_the_default_scale(kind, inside, made, hooks):
    """None is an allowed scale (records carry "scale" null): inside the boundary it weighs as
    the default 1.0, never a TypeError in the middle of a run."""
    cls = _kind(kind)
    if hooks == "python":
        cls = type(cls.__name__, (InBoundary, cls), {})
    settings = dict(target=0.0, boundary_left=-1, boundary_right=1)
    if made == "constructor":
        g = cls("s", scale=None, **settings)
    elif made == "record":
        read = cls.from_json(dict(cls("s", **settings).to_json(), scale=None))
        g = cls("s", **settings)
        g.__setstate__(read.__getstate__())  # the record's settings, under the tested class
    else:
        g = cls("s", scale=2.5, **settings)
        g.scale = None
    assert g.scale is None
    assert run(g.compute_reward({"s": 0.0}, None, None)) == inside
    assert g.scale is None and g.to_json()["scale"] is None
    assert goal(boundary_left=0, boundary_right=10, scale=None)._normalize_value(5) == 0.5


class Overriding(Plain):
    """Python hooks that the native ones must reach through the object."""

    async def get_sensor_value(self, transformed_sensors):
        return 100

    async def get_target_value(self, transformed_sensors):
        return 90


def test_subclass_hooks_are_obeyed():
    g = Overriding("s", target=0, boundary_left=5, boundary_right=15,
                   boundary_is_relative=True, tolerance=10)
    assert run(g.compute_error({})) == 100
    assert run(g.is_in_boundary({})) is True
    assert run(g.compute_termination({}, None)) is True


def test_refuses_dict_subclasses():
    g = goal()
    for call in (lambda ts: g.get_sensor_value(ts), lambda ts: g.get_target_value(ts),
                 lambda ts: g.compute_error(ts), lambda ts: g.compute_reward(ts, 1, 2),
                 lambda ts: g.compute_termination(ts, 1), lambda ts: g.is_in_boundary(ts),
                 lambda ts: g.compute_action_mask(ts, 1), lambda ts: g.transform_action(ts, 1)):
        check_refuses_sensors(call)
    assert g.steps_taken == 0


def test_text_state_and_copies():
    g = goal(name="Keep")
    assert str(g) == repr(g) == "Teacher: Keep"
    assert str(goal(name="")) == "Teacher: " and str(goal(name=None)) == "Teacher: None"
    del g.name
    assert str(g) == "Teacher: Plain"
    check_state_hooks(goal(), deepcopy_self=True)
    g = goal(boundary_left=1, boundary_right=2)
    run(g.compute_reward({}, None, None))
    twin = pickle.loads(pickle.dumps(g))
    assert vars(twin) == vars(g) and twin.steps_taken == 1
    assert copy.deepcopy(g) is g


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_a_goal_holding_its_own_unstarted_call_is_collected():
    # The goal's deferred values take the goal and the sensors as the frame's parameters.
    def make(loop):
        g = goal()
        g.pending = g.get_sensor_value({"s": 1.0})
        return g.pending

    assert_cycles_collected(make)


def test_the_stop_fields_change_nothing_of_the_five_kinds():
    """Tolerance, stop value and stop steps are the base's termination rule only: a kind built
    with them gives the same rewards, successes and terminations step by step as one built
    without, and the maintain goal's reward is the approach goal's."""
    from tarvo_core.agent.skill.goals.holdaim import MaintainGoal
    from tarvo_core.agent.skill.goals.loweraim import MinimizeGoal
    from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
    from tarvo_core.agent.skill.goals.raiseaim import MaximizeGoal
    from tarvo_core.agent.skill.goals.shunaim import AvoidGoal
    bounded = {"target": 1.0, "boundary_left": 0.5, "boundary_right": 1.5}
    kinds = [(ApproachGoal, bounded), (MaintainGoal, bounded),
             (AvoidGoal, dict(bounded, should_terminate_in_boundary=True)),
             (MaximizeGoal, {}), (MinimizeGoal, {})]
    stops = {"tolerance": 5.0, "stop_value": 0.1, "stop_steps": 1}
    values = [3.0, 1.05, 1.0, 0.9, 1.4, -2.0]

    def steps(g):
        out = []
        for v in values:
            ts = {"s": v}
            out.append((run(g.compute_reward(ts, None, 0.0)),
                        run(g.compute_success_criteria(ts, None)),
                        run(g.compute_termination(ts, None))))
        return out

    seen = {}
    for cls, kw in kinds:
        seen[cls.__name__] = steps(cls("s", **kw))
        assert steps(cls("s", **kw, **stops)) == seen[cls.__name__], cls.__name__
    assert [r for r, _, _ in seen["MaintainGoal"]] == [r for r, _, _ in seen["ApproachGoal"]]
    assert {t for _, _, t in seen["AvoidGoal"]} == {True, False}  # the rule shown is the kind's
