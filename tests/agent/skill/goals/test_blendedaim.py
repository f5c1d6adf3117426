import copy
import logging
import pickle
import re
import warnings
from collections import OrderedDict

import pytest

from contractchecks import check_state_hooks
from tarvo_core.agent.skill import goals as goals_pkg
from tarvo_core.agent.skill.goals import blendedaim
from tarvo_core.agent.skill.goals.blendedaim import CoordinatedGoal, GoalCoordinationStrategy
from tarvo_core.agent.skill.goals.holdaim import MaintainGoal
from tarvo_core.agent.skill.goals.nearaim import ApproachGoal
from tarvo_core.agent.skill.goals.raiseaim import MaximizeGoal
from tarvo_core.agent.skill.goals.shunaim import AvoidGoal
from tarvo_core.config import runbook
from testkit import run

LOGGER = "tarvo_core.agent.skill.goals.blendedaim"


class Stub:
    """A member answering fixed values and recording what it was asked."""

    def __init__(self, name, reward=0.0, success=False, termination=False, can=False,
                 space=None):
        self.name, self.reward, self.success = name, reward, success
        self.termination, self.can, self.space, self.asked = termination, can, space, []

    def _get_name(self):
        return self.name

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        self.asked.append("reward")
        return self.reward

    async def compute_success_criteria(self, transformed_sensors, action):
        self.asked.append("success")
        return self.success

    async def compute_termination(self, transformed_sensors, action):
        self.asked.append("termination")
        return self.termination

    def can_terminate(self):
        self.asked.append("can")
        return self.can

    async def filtered_sensor_space(self):
        return self.space


AND, OR, THEN = GoalCoordinationStrategy.AND, GoalCoordinationStrategy.OR, GoalCoordinationStrategy.THEN


def test_constants_and_package_export():
    assert (AND, OR, THEN) == (1, 2, 3) and type(GoalCoordinationStrategy) is type
    assert goals_pkg.CoordinatedGoal is CoordinatedGoal
    assert runbook.GoalCoordinationStrategy.OR == OR


def test_construction():
    members = [Stub("a"), Stub("b"), Stub("c")]
    g = CoordinatedGoal(members)
    assert g.goals is members and g.goals_coordination_strategy == AND and g.weights == [1, 1, 1]
    assert CoordinatedGoal(members, OR, []).weights == [1, 1, 1]
    assert vars(g) == {"goals": members, "goals_coordination_strategy": 1, "weights": [1, 1, 1]}
    with pytest.raises(ValueError) as err:
        CoordinatedGoal(members[:2], AND, [0.5])
    assert str(err.value) == "The number of weights (1) must match the number of goals (2)"
    assert CoordinatedGoal([], THEN).weights == []


def test_then_and_unknown_strategy_warnings(log_lines):
    lines = log_lines(LOGGER)
    maintain = MaintainGoal("s", "keep", target=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        CoordinatedGoal([maintain, ApproachGoal("s", target=1)], THEN)
    assert lines("WARNING") == [
        "Trying to use a goal that can never success terminate in a THEN strategy: "
        "Drive Goal: keep"]
    CoordinatedGoal([], 2.0)
    CoordinatedGoal([], True)
    assert len(lines("WARNING")) == 3 and "2.0" in lines("WARNING")[1]
    assert "True" in lines("WARNING")[2]


class RaisingRepr:
    def __repr__(self):
        raise RuntimeError("repr")


@pytest.mark.parametrize("strategy, error", [(10 ** 5000, ValueError), (RaisingRepr(), RuntimeError)],
                         ids=["digits past the limit", "raising repr"])
def test_unknown_strategy_whose_repr_raises(log_lines, strategy, error):
    # The warning quotes the strategy's repr: its error reaches the caller, as repr() raises it.
    lines = log_lines(LOGGER)
    with pytest.raises(error) as info:
        repr(strategy)
    with pytest.raises(error, match=re.escape(str(info.value))):
        CoordinatedGoal([ApproachGoal("x", target=0.0)], strategy)
    assert lines("WARNING") == []


@pytest.mark.parametrize("strategy, rewards, weights, expected, asked", [
    (AND, [1.0, -4.0], [2, 0.5], 0.0, [["reward"], ["reward"]]),
    (OR, [-0.3, -0.1], None, 0, [["reward"], ["reward"]]),
    (OR, [0.2, None], None, 0.2, [["reward"], ["reward"]]),
    (OR, [None], None, 0, [["reward"]]),
    (2.0, [1.0, 2.0], None, 0, [[], []]),
    (True, [1.0], None, 0, [[]]),
])
def test_reward_strategies(strategy, rewards, weights, expected, asked):
    members = [Stub(f"g{i}", r) for i, r in enumerate(rewards)]
    g = CoordinatedGoal(members, strategy, weights)
    result, per_goal = run(g.compute_reward({}, None, None, True))
    assert result == expected and type(result) is type(expected)
    if asked[0]:
        assert per_goal == {m.name: m.reward for m in members}
    else:
        assert per_goal == {}
    assert [m.asked for m in members] == asked
    assert run(g.compute_reward({}, None, None)) == expected


def test_then_strategy():
    a, b, c = Stub("a", 1.0), Stub("b", 2.0, success=True), Stub("c", 3.0, success=True)
    g = CoordinatedGoal([a, b, c], THEN)
    assert run(g.compute_reward({}, None, None, True)) == 2.0
    assert [a.asked, b.asked, c.asked] == [["success"], ["success", "reward"], []]
    none = CoordinatedGoal([Stub("x")], THEN)
    assert run(none.compute_reward({}, None, None, True)) == (0, {})


def test_and_pairs_to_the_shorter_and_same_names():
    a, b, c = Stub("same", 1.0), Stub("same", 2.0), Stub("c", 5.0)
    g = CoordinatedGoal([a, b, c])
    g.weights = [1, 10]
    assert run(g.compute_reward({}, None, None, True)) == (21.0, {"same": 2.0})
    assert c.asked == []
    g.weights = [1, None, 1]
    with pytest.raises(TypeError):
        run(g.compute_reward({}, None, None))


def test_success_termination_and_capability():
    ok = ApproachGoal("s", target=0, boundary_left=-1, boundary_right=1)
    far = ApproachGoal("s", target=10, boundary_left=-1, boundary_right=1,
                       boundary_is_relative=True)
    avoid = AvoidGoal("s", target=0, boundary_left=-1, boundary_right=1,
                      should_terminate_in_boundary=True)
    other = Stub("o", success=True, termination=True, can=True)
    assert run(CoordinatedGoal([ok, other]).compute_success_criteria({"s": 0}, None)) is True
    assert other.asked == []
    assert run(CoordinatedGoal([far, ok]).compute_success_criteria({"s": 0}, None)) is False
    assert run(CoordinatedGoal([MaximizeGoal("s")]).compute_success_criteria({"s": 0}, None)) is False
    nested = CoordinatedGoal([ok])
    assert run(CoordinatedGoal([nested]).compute_success_criteria({"s": 0}, None)) is False
    assert run(CoordinatedGoal([other, avoid]).compute_termination({"s": 0}, None)) is True
    assert run(CoordinatedGoal([other, avoid]).compute_termination({"s": 5}, None)) is False
    assert other.asked == []
    both = CoordinatedGoal([ok, avoid])
    assert run(both.is_compute_done({"s": 0}, None)) is True
    assert run(both.is_compute_done({"s": 5}, None)) is False
    first, second = Stub("a", can=True), Stub("b", can=True)
    assert CoordinatedGoal([Stub("x"), first, second]).can_terminate() is True
    assert second.asked == []
    assert CoordinatedGoal([]).can_terminate() is False
    assert CoordinatedGoal([CoordinatedGoal([avoid])]).can_terminate() is True


def test_empty_members():
    for strategy in (AND, OR, THEN):
        g = CoordinatedGoal([], strategy)
        assert run(g.compute_reward({}, None, None, True)) == (0, {})
        assert run(g.compute_success_criteria({}, None)) is False
        assert run(g.compute_termination({}, None)) is False
        assert run(g.filtered_sensor_space()) == []


def test_filtered_sensor_space():
    g = CoordinatedGoal([Stub("a", space=["x", "y"]), Stub("b"), Stub("c", space="z"),
                         Stub("d", space=["x"])])
    assert run(g.filtered_sensor_space()) == ["x", "y", "z", "x"]


def test_native_members_and_nesting():
    near = ApproachGoal("s", "near", target=0.0, boundary_left=-1, boundary_right=1)
    up = MaximizeGoal("m", "up")
    nested = CoordinatedGoal([near])
    g = CoordinatedGoal([near, up, nested], AND, [1, 2, 3])
    total, per_goal = run(g.compute_reward({"s": 0.0, "m": 0.0}, None, None, True))
    assert per_goal == {"near": 2.125, "up": 1.0, "CoordinatedGoal": 2.125}
    assert total == 2.125 + 2.0 + 3 * 2.125

    class Shifted(ApproachGoal):
        async def compute_error(self, transformed_sensors):
            return 1e6

    g = CoordinatedGoal([Shifted("s", "shifted", target=0.0)], OR)
    assert run(g.compute_reward({"s": 0.0}, None, None, True)) == (0, {"shifted": -0.75})


def test_refusals():
    member = Stub("a")
    g = CoordinatedGoal([member])
    for bad in (None, OrderedDict(), []):
        for call in (lambda: g.compute_reward(bad, None, None),
                     lambda: g.compute_success_criteria(bad, None),
                     lambda: g.compute_termination(bad, None)):
            with pytest.raises(TypeError, match="transformed_sensors"):
                call()
        with pytest.raises(TypeError, match="json_data"):
            CoordinatedGoal.from_json(bad)
    assert member.asked == []


def test_record_round_trip():
    avoid = AvoidGoal("a", target=1.0, should_terminate_in_boundary=False)
    members = [ApproachGoal("s", "near", target=2), avoid, MaximizeGoal("m"),
               CoordinatedGoal([MaintainGoal("k", target=3)], OR)]
    g = CoordinatedGoal(members, THEN, [1, 2, 3.5, 4])
    record = g.to_json()
    assert list(record) == ["type", "goals", "goals_coordination_strategy", "weights"]
    assert record["type"] == "CoordinatedGoal" and record["weights"] == [1, 2, 3.5, 4]
    back = CoordinatedGoal.from_json(record)
    assert type(back) is CoordinatedGoal and back.goals_coordination_strategy == THEN
    assert [type(m) for m in back.goals] == [type(m) for m in members]
    assert back.weights == [1, 2, 3.5, 4]
    assert back.goals[1].should_terminate_in_boundary is False
    assert back.goals[3].goals_coordination_strategy == OR
    assert CoordinatedGoal([]).to_json() == {
        "type": "CoordinatedGoal", "goals": [], "goals_coordination_strategy": 1, "weights": []}


def test_record_defaults():
    empty = CoordinatedGoal.from_json({})
    assert (empty.goals, empty.goals_coordination_strategy, empty.weights) == ([], OR, [])
    two = CoordinatedGoal.from_json({"weights": [], "goals": [
        {"type": "ApproachGoal", "sensor_name": "s", "target": 1},
        {"type": "MaximizeGoal", "sensor_name": "m"}]})
    assert two.weights == [1, 1] and two.goals_coordination_strategy == OR
    with pytest.raises(TypeError):
        CoordinatedGoal.from_json({"goals": None})
    with pytest.raises(ValueError, match="Unknown goal type"):
        CoordinatedGoal.from_json({"goals": [{"type": "Nope"}]})
    assert type(type("Sub", (CoordinatedGoal,), {}).from_json({})) is CoordinatedGoal


def test_text_and_state():
    g = CoordinatedGoal([Stub("a")])
    assert str(g) == repr(g) == "Coordinated Goal: CoordinatedGoal"
    g.name = "team"
    assert str(g) == "Coordinated Goal: team"
    check_state_hooks(CoordinatedGoal([], OR))
    g = CoordinatedGoal([ApproachGoal("s", target=1)], OR, [3])
    twin = pickle.loads(pickle.dumps(g))
    assert twin.weights == [3] and twin.goals[0].target == 1
    assert copy.deepcopy(g) is g
