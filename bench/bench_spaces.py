"""Dict space flattening: the package's Dict against gymnasium's flatten/unflatten utilities (the
library a user would pick), and against plain Python that returns exactly our types (a float64
vector; back: views of it for Box and MultiBinary entries, int for Discrete, int64 arrays for
MultiDiscrete), its layout planned once. gymnasium casts every leaf to its space's dtype, which
the second reference does not, so the two rows show what the library costs and what the native
path itself is worth."""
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


class PyFlatDict:
    """Flatten/unflatten of one Dict layout in plain Python, planned once from the spaces."""

    def __init__(self, space):
        self.plan, at = [], 0
        for key, sub in space.spaces.items():
            name = type(sub).__name__
            if name in ("Box", "MultiBinary"):
                size = int(np.prod(sub.shape))
                self.plan.append((key, name, at, at + size, tuple(sub.shape)))
            elif name == "Discrete":
                size = int(sub.n)
                self.plan.append((key, name, at, at + size, int(sub.start)))
            else:  # MultiDiscrete
                nvec = [int(n) for n in np.asarray(sub.nvec).ravel()]
                offsets = np.cumsum([0] + nvec[:-1]) + at
                size = sum(nvec)
                segments = [(int(o) - at, int(o) - at + n) for o, n in zip(offsets, nvec)]
                start = np.asarray(sub.start).ravel()
                self.plan.append((key, name, at, at + size,
                                  (offsets, start, segments, bool(start.any()))))
            at += size
        self.size = at

    def flatten(self, sample):
        out = np.zeros(self.size)
        for key, name, a, b, extra in self.plan:
            value = sample[key]
            if name == "Discrete":
                out[a + int(value) - extra] = 1.0
            elif name == "MultiDiscrete":
                offsets, start, _, _ = extra
                out[offsets + (np.asarray(value).ravel() - start)] = 1.0
            else:
                out[a:b] = np.asarray(value).ravel()
        return out

    def unflatten(self, flat):
        r = {}
        for key, name, a, b, extra in self.plan:
            # A one-hot segment's argmax is the index of its first 1.0: read off a list.
            if name == "Discrete":
                r[key] = flat[a:b].tolist().index(1.0) + extra
            elif name == "MultiDiscrete":
                _, start, segments, shifted = extra
                values = flat[a:b].tolist()
                picked = np.array([values.index(1.0, s, e) - s for s, e in segments],
                                  dtype=np.int64)
                r[key] = picked + start if shifted else picked
            else:
                r[key] = flat[a:b].reshape(extra)
        return r


PLAIN = PyFlatDict(OURS)


def _same(a, b):
    if isinstance(a, np.ndarray):
        return (type(b) is np.ndarray and a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b))
    return type(a) is type(b) and a == b


_flat = PLAIN.flatten(SAMPLE)
assert _same(_flat, FLAT)
_back = PLAIN.unflatten(FLAT)
assert type(_back) is type(back) and list(_back) == list(back)
assert all(_same(_back[k], back[k]) for k in back)

CASES = [
    ("spaces: Dict(8).flatten_sample vs gymnasium flatten",
     Call(OURS.flatten_sample, SAMPLE), Call(gym_utils.flatten, THEIRS, SAMPLE)),
    ("spaces: Dict(8).unflatten_sample vs gymnasium unflatten",
     Call(OURS.unflatten_sample, FLAT), Call(gym_utils.unflatten, THEIRS, FLAT)),
    ("spaces: Dict(8).flatten_sample vs plain Python with our types",
     Call(OURS.flatten_sample, SAMPLE), Call(PLAIN.flatten, SAMPLE)),
    ("spaces: Dict(8).unflatten_sample vs plain Python with our types",
     Call(OURS.unflatten_sample, FLAT), Call(PLAIN.unflatten, FLAT)),
]
