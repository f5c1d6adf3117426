"""Scenario sampling: the compiled scenario against the same behaviour written plainly in
Python (the same numpy draws)."""
import numpy as np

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

    def sample(self):
        return np.random.choice(self.choices)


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
        sampled = {}
        for key, variable in self.state.items():
            if key == "flow_ids":
                continue
            sampled[key] = variable.sample()
        return sampled


ours, ref = Scenario(dict(STATE)), PyScenario(STATE)
assert [type(v.space).__name__ for v in ours.state.values()] == [
    "TarvoBox"] * 4 + ["TarvoDiscrete"] * 3 + ["NoneType"] * 3
np.random.seed(1)
a = ours.sample()
np.random.seed(1)
assert a == ref.sample()

CASES = [
    ("scenario: sample() of 10 variables (4 ranges, 3 choice sets, 3 constants)",
     ours.sample, ref.sample),
]
