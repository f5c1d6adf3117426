"""Scenario sampling: the compiled scenario against the same behaviour written plainly in
Python (the same numpy draws).

Reference: Python classes for the three kinds of variable, a choice set keeping its choices as the
numpy array numpy's choice would otherwise build from the list at every draw, and the sample
built by one dict comprehension. Both sides draw from the same seeded generator; the samples are
checked equal, value and type (numpy scalars for choices, floats for ranges), before timing."""
import numpy as np

from benchutil import same
from tarvo_core.agent.scenario import Scenario

STATE = {
    "speed": [0, 5], "angle": [-1.0, 1.0], "mass": [10, 20], "friction": ["0.1", "0.9"],
    "weather": ["sun", "rain", "snow"], "lane": [1, 2, 3], "track": ["x", "y", "z"],
    "laps": 3, "mode": "race", "seed": 7,
}


class PyBox:
    def __init__(self, low, high):
        self.low, self.high = float(low), float(high)

    def sample(self):
        return float(np.random.uniform(self.low, self.high))


class PyDiscrete:
    def __init__(self, choices):
        for conv in (float, int, str):
            try:
                self.choices = [conv(c) for c in choices]
                break
            except Exception:
                if conv is str:
                    raise
        self.n = len(self.choices)
        self._array = np.array(self.choices)  # choice converts a list on every call

    def sample(self):
        return np.random.choice(self._array)


class PyVariable:
    def __init__(self, value):
        self.value = value
        self.space = None
        if isinstance(value, list):
            if len(value) == 2 and value[0] < value[1]:
                self.space = PyBox(value[0], value[1])
            else:
                self.space = PyDiscrete(value)

    def sample(self):
        if self.space is None:
            return self.value
        return self.space.sample()


class PyScenario:
    def __init__(self, initial_state):
        self.state = {k: PyVariable(v) for k, v in initial_state.items()}

    def sample(self):
        return {key: variable.sample() for key, variable in self.state.items()
                if key != "flow_ids"}


ours, ref = Scenario(dict(STATE)), PyScenario(STATE)
assert [type(v.space).__name__ for v in ours.state.values()] == [
    "TarvoBox"] * 4 + ["TarvoDiscrete"] * 3 + ["NoneType"] * 3
for seed in range(5):
    np.random.seed(seed)
    a = ours.sample()
    np.random.seed(seed)
    assert same(a, ref.sample()), seed

CASES = [
    ("scenario: sample() of 10 variables (4 ranges, 3 choice sets, 3 constants)",
     ours.sample, ref.sample),
]
