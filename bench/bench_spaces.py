"""Dict space flattening: the package's Dict against gymnasium's flatten/unflatten utilities."""
from collections import OrderedDict

import numpy as np
from gymnasium import spaces as gym
from gymnasium.spaces import utils as gym_utils

import tarvo_core.spaces as S
from benchutil import Call


def layout(ns):
    return OrderedDict(
        [
            ("pos", ns.Box(-1.0, 1.0, shape=(16,), dtype=np.float32)),
            ("mode", ns.Discrete(5)),
            ("grid", ns.MultiDiscrete([3, 3])),
            ("flags", ns.MultiBinary(4)),
            ("pose", ns.Box(-2.0, 2.0, shape=(2, 3), dtype=np.float32)),
            ("gear", ns.Discrete(3)),
            ("dials", ns.MultiDiscrete([2, 4, 2])),
            ("speed", ns.Box(0.0, 10.0, shape=(1,), dtype=np.float32)),
        ]
    )


OURS = S.Dict(layout(S))
THEIRS = gym.Dict(layout(gym))
OURS.seed(0)
SAMPLE = OURS.sample()
FLAT = OURS.flatten_sample(SAMPLE)

# Same layout, same values on both sides.
assert np.array_equal(FLAT, gym_utils.flatten(THEIRS, SAMPLE))
back = OURS.unflatten_sample(FLAT)
ref_back = gym_utils.unflatten(THEIRS, FLAT)
assert list(back) == list(ref_back)
assert all(np.array_equal(back[k], ref_back[k]) for k in back)

CASES = [
    ("spaces: Dict(8).flatten_sample vs gymnasium flatten",
     Call(OURS.flatten_sample, SAMPLE), Call(gym_utils.flatten, THEIRS, SAMPLE)),
    ("spaces: Dict(8).unflatten_sample vs gymnasium unflatten",
     Call(OURS.unflatten_sample, FLAT), Call(gym_utils.unflatten, THEIRS, FLAT)),
]
