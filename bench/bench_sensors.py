"""Sensor reading and normalisation: the compiled sensor and normaliser against the same
behaviour written plainly in Python."""
from collections import OrderedDict

import numpy as np

from benchutil import Call
from tarvo_core.agent.sensors.scalerprobe import NormalizeSensor
from tarvo_core.agent.sensors.sensor import Sensor

MAPPING = "lambda s: s.car.speed + s['track'].grip * s.car.pos.x"


class PyAttrDict(dict):
    """Entries as attributes at every level: each nested dictionary is copied into a new
    PyAttrDict exactly once (the caller's dictionaries stay untouched)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__ = self
        for key, value in self.items():
            if isinstance(value, dict):
                self[key] = PyAttrDict(value)


class PySensor:
    def __init__(self, name, mapping):
        self.name = name
        self.lambda_callable = eval(mapping)

    def sense(self, sensors):
        if not self.lambda_callable:
            raise RuntimeError(f"Sensor '{self.name}' has no mapping function.")
        if isinstance(sensors, OrderedDict):
            raise NotImplementedError  # not exercised here
        if isinstance(sensors, dict):
            sensors = PyAttrDict(sensors)
        result = self.lambda_callable(sensors)
        if result is None:
            raise RuntimeError(f"Sensor '{self.name}' returned None for inputs.")
        return result


class PyRunningMeanStd:
    """Running mean and variance kept as float32 arrays (the values ours keeps, without a trip
    through lists)."""

    def __init__(self, shape):
        self.mean = np.zeros(shape, np.float32)
        self.var = np.ones(shape, np.float32)
        self.count = 1e-4

    def update_from_moments(self, batch_mean, batch_var, batch_count):
        mean, count = self.mean, self.count
        delta = batch_mean - mean
        tot_count = count + batch_count
        self.mean = mean + delta * batch_count / tot_count
        m2 = (self.var * count + batch_var * batch_count
              + delta * delta * count * batch_count / tot_count)
        self.var = m2 / tot_count
        self.count = tot_count


class PyNormalizeSensor:
    def __init__(self, sample, epsilon=1e-8):
        self.epsilon = np.float32(epsilon)
        self.obs_rms = PyRunningMeanStd(sample.shape)
        self._zeros = np.zeros(sample.shape, np.float32)

    def normalize(self, obs):
        obs = np.asarray(obs, dtype=np.float32)
        if obs.ndim == 1:
            obs = obs.reshape(1, -1)
        if obs.shape[0] == 1:  # one row: its mean is the row, its variance zero
            batch_mean, batch_var = obs[0], self._zeros
        else:
            batch_mean, batch_var = obs.mean(axis=0), obs.var(axis=0)
        rms = self.obs_rms
        rms.update_from_moments(batch_mean, batch_var, obs.shape[0])
        return (obs - rms.mean) / np.sqrt(rms.var + self.epsilon)


OBSERVATION = {
    "car": {"speed": 3.0, "pos": {"x": 1.5, "y": -2.0, "z": 0.0}, "heading": 0.25,
            "wheels": {f"w{i}": {"slip": 0.1 * i, "temp": 80.0 + i} for i in range(4)}},
    "track": {"grip": 0.9, "segment": 12, "weather": {"rain": 0.0, "wind": 3.5}},
    "lap": 3, "time": 81.25, "flags": [0, 1, 0],
}
VECTOR = np.random.default_rng(0).normal(size=64).astype(np.float32)

_wrapped = PyAttrDict(OBSERVATION)
assert _wrapped == OBSERVATION and _wrapped.car.wheels.w2.temp == 82.0
assert _wrapped.car is not OBSERVATION["car"] and type(_wrapped.track.weather) is PyAttrDict

cpp_sensor = Sensor("speed", sensor_mapping=MAPPING)
py_sensor = PySensor("speed", MAPPING)
assert cpp_sensor.sense(OBSERVATION) == py_sensor.sense(OBSERVATION)

cpp_norm = NormalizeSensor(sample=VECTOR)
py_norm = PyNormalizeSensor(VECTOR)
for _ in range(3):  # the same outputs as the running statistics move
    assert np.array_equal(cpp_norm.normalize(VECTOR), py_norm.normalize(VECTOR))

CASES = [
    ("Sensor.sense nested dict", Call(cpp_sensor.sense, OBSERVATION),
     Call(py_sensor.sense, OBSERVATION)),
    ("NormalizeSensor.normalize 64 floats", Call(cpp_norm.normalize, VECTOR),
     Call(py_norm.normalize, VECTOR)),
]
