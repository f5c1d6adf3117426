"""The abstract base and the rules every kind shares."""
import pickle
import re

import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from spacehelpers import UUID, named


def kinds():
    return [
        (S.Box(-1.0, 1.0, shape=(2, 3)), gym.spaces.Box),
        (S.Discrete(4), gym.spaces.Discrete),
        (S.MultiBinary((2, 2)), gym.spaces.MultiBinary),
        (S.MultiDiscrete([3, 2]), gym.spaces.MultiDiscrete),
        (S.Tuple([S.Discrete(2), S.Box(0, 1, shape=(2,))]), gym.spaces.Tuple),
        (S.Dict({"m": S.MultiDiscrete([2, 2]), "b": S.Box(0, 1, shape=(1,))}), gym.spaces.Dict),
    ]


KINDS = kinds()
IDS = [type(s).__name__ for s, _ in KINDS]


@pytest.mark.parametrize("space, gym_cls", KINDS, ids=IDS)
def test_every_kind_is_a_space_and_its_gymnasium_kind(space, gym_cls):
    assert isinstance(space, S.Space) and isinstance(space, gym_cls)
    assert type(space).__mro__[1:3] == (S.Space, __import__("abc").ABC)


@pytest.mark.parametrize("space, gym_cls", KINDS, ids=IDS)
def test_shared_rules(space, gym_cls):
    with pytest.raises(TypeError, match=r"^Argument 'sensors' has incorrect type \(expected list, got tuple\)"):
        space.convert_to_tarvo_space(tuple(named("a", "b", "c")))
    flat = space.flatten()
    assert type(flat) is S.Box and len(flat.shape) == 1
    assert type(space.flat_action_size()) is int
    sample = space.sample()
    flat_sample = space.flatten_sample(sample)
    assert flat_sample.ndim == 1 and flat_sample.shape[0] == flat.shape[0]
    np.testing.assert_array_equal(space.flatten_sample(space.unflatten_sample(flat_sample)), flat_sample)


@pytest.mark.parametrize("space, gym_cls", KINDS, ids=IDS)
def test_pickling_and_json_round_trip(space, gym_cls):
    back = pickle.loads(pickle.dumps(space))
    assert type(back) is type(space) and back == space
    again = S.from_json(space.to_json())
    assert type(again) is type(space) and again.to_json() == space.to_json()


def test_nested_composites_stack_sensor_prefixes(sensor_cls):
    d = S.Dict({"k": S.Tuple([S.Box(0, 1, shape=(1,))])})
    (sensor,) = d.generate_sensors()
    assert isinstance(sensor, sensor_cls)
    assert re.fullmatch("dict-k-tuple-0-box-" + UUID, sensor.name)


def test_user_subclass_keeps_the_construction_chain():
    class Scaled(S.Box):
        def __init__(self, scale):
            super().__init__(low=-scale, high=scale, shape=(2,))

    s = Scaled(3.0)
    assert s.high.tolist() == [3.0, 3.0] and s.flatten_sample(np.ones((2,))).tolist() == [1, 1]


def test_space_is_abstract_and_leaves_gymnasium_members_alone():
    with pytest.raises(TypeError):
        S.Space()
    for name in ("sample", "seed", "contains", "shape", "dtype"):
        assert name not in vars(S.Space)

    class Partial(S.Space, gym.spaces.Discrete):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Partial(3)
