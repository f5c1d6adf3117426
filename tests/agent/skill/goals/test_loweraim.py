import math

import pytest

from tarvo_core.agent.skill.goals.loweraim import MinimizeGoal
from testkit import run


MINIMIZE = [(-1e9, 1.8093), (-1e3, 1.3584), (-100, 1.2449), (-10, 1.1244), (-5.0001, 1.0872),
            (-5, 1.085), (-2, 1.034), (0, 1.0), (2, 0.966), (5, 0.915), (5.0001, 0.9128),
            (10, 0.8756), (100, 0.7551), (1e3, 0.6416), (1e9, 0.1907), (math.inf, 0.0),
            (-math.inf, 2.0), ((2, 3), 0.915)]


@pytest.mark.parametrize("value, reward", MINIMIZE)
def test_rewards(value, reward):
    assert run(MinimizeGoal("s").compute_reward({"s": value}, None, None)) == pytest.approx(
        reward, abs=5e-5)
    assert math.isnan(run(MinimizeGoal("s").compute_reward({"s": math.nan}, None, None)))


def test_counts_steps():
    g = MinimizeGoal("s", stop_steps=1)
    run(g.compute_reward({"s": 1}, None, None))
    with pytest.raises(ValueError, match="value is 'None'"):
        run(g.compute_reward({"s": None}, None, None))
    with pytest.raises(TypeError, match="transformed_sensors"):
        g.compute_reward(object(), None, None)
    coro = g.compute_reward({"s": 1}, None, None)
    assert g.steps_taken == 2  # counted when awaited, not when called
    coro.close()
    assert run(g.is_compute_done({"s": 1}, None)) is False
