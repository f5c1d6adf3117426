"""Sensor mapping on 32 sensors: the compiled domaintools path against plain Python.

Reference: the same three steps as recursive Python functions (the sensors' own mapping lambdas,
np.array for scalars, astype for arrays, a 1-element array for a 0-d one), the same probetools
split of mapped and unmapped sensors. Each row's results are checked equal, dtype and shape
included, before timing."""
import numpy as np

from benchutil import same
import tarvo_core.utils.domaintools as dt
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.utils import probetools

N = 32
OBS = {}
SENSORS = []
for i in range(N // 2):
    OBS[f"raw{i}"] = np.random.rand(4).astype(np.float64)
    OBS[f"val{i}"] = float(i)
    SENSORS.append(Sensor(f"raw{i}"))
    SENSORS.append(Sensor(f"m{i}", sensor_mapping=f"lambda o: o.val{i} * 2"))


# Straightforward Python implementation of the same mapping.
def py_convert_sensor(sensor):
    if isinstance(sensor, dict):
        return {k: py_convert_sensor(v) for k, v in sensor.items()}
    if isinstance(sensor, np.ndarray):
        return np.array([sensor], dtype=sensor.dtype) if sensor.ndim == 0 else sensor
    if isinstance(sensor, str):
        return sensor
    return np.array([sensor], dtype=np.float32)


def py_make_np_array(x, dtype=np.float32):
    if isinstance(x, np.ndarray):
        return x.astype(dtype)
    if isinstance(x, dict):
        return {k: py_make_np_array(v, dtype=dtype) for k, v in x.items()}
    if isinstance(x, tuple):
        return tuple(py_make_np_array(v, dtype=dtype) for v in x)
    if isinstance(x, list):
        return np.array(x, dtype=dtype)
    if isinstance(x, str):
        return x
    return np.array(x, dtype=dtype)


def py_give_dims(sensors):
    for k, v in sensors.items():
        if isinstance(v, dict):
            sensors[k] = py_give_dims(v)
        elif isinstance(v, np.ndarray) and v.shape == ():
            sensors[k] = np.array([v], dtype=v.dtype)
    return sensors


def py_map(sim_sensors, agent_sensors, sim_sensors_spec=None):
    result = {}
    unmapped = probetools.get_unmapped_sensors(agent_sensors)
    mapped = probetools.get_mapped_sensors(agent_sensors)
    if unmapped and isinstance(sim_sensors, dict):
        for s in unmapped:
            if s.name in sim_sensors:
                result[s.name] = sim_sensors[s.name]
    for s in mapped:
        result[s.name] = py_convert_sensor(s.sense(sim_sensors))
    return py_give_dims(py_make_np_array(result))


OURS = dt.map_sim_sensors_to_tarvo_sensors(OBS, SENSORS)
assert list(OURS) == list(py_map(OBS, SENSORS)) and same(OURS, py_map(OBS, SENSORS))

MAPPED = dict(OURS)
ZERO_D = {k: np.array(1.0, np.float32) for k in OURS}
assert same(dt.make_np_array(MAPPED), py_make_np_array(MAPPED))
assert same(dt.give_np_arrays_dimensions(dict(ZERO_D)), py_give_dims(dict(ZERO_D)))

CASES = [
    ("domaintools: map_sim_sensors_to_tarvo_sensors (32 sensors)",
     lambda: dt.map_sim_sensors_to_tarvo_sensors(OBS, SENSORS), lambda: py_map(OBS, SENSORS)),
    ("domaintools: make_np_array (32 sensors)",
     lambda: dt.make_np_array(MAPPED), lambda: py_make_np_array(MAPPED)),
    ("domaintools: give_np_arrays_dimensions (32 0-d values)",
     lambda: dt.give_np_arrays_dimensions(dict(ZERO_D)), lambda: py_give_dims(dict(ZERO_D))),
]
