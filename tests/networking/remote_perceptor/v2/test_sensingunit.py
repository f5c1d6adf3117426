"""Key summaries of the perceptor component's diagnostics."""
from collections import OrderedDict

import numpy as np
import pytest

from tarvo_core.networking.remote_perceptor.v2.sensingunit import _safe_keys


class Keyed:
    def keys(self):
        return iter(["k1", "k2"])


class BadKeys:
    def keys(self):
        raise RuntimeError("no keys")


@pytest.mark.parametrize("value, expected", [
    (None, []),
    ({"b": 1, "a": 2}, ["b", "a"]),
    (OrderedDict(z=1), ["z"]),
    ([1, 2, 3], ["<list[3]>"]),
    ([], ["<list[0]>"]),
    (Keyed(), ["k1", "k2"]),
    ((1, 2), ["<tuple>"]),
    (3.5, ["<float>"]),
    (np.zeros(2), ["<ndarray>"]),
])
def test_safe_keys(value, expected):
    assert _safe_keys(value) == expected


def test_safe_keys_enumeration_error_propagates():
    with pytest.raises(RuntimeError, match="no keys"):
        _safe_keys(BadKeys())
