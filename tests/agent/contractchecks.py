"""Checks shared by the implementation contracts' tests."""
import asyncio
import copy
import pickle
from collections import OrderedDict

import pytest

from tarvo_core.utils.fieldmap import AttrDict

NOT_DICTS = [None, OrderedDict(), AttrDict(), [], "x"]


def run(coro):
    return asyncio.run(coro)


def check_refuses_sensors(call):
    """`call(ts)` refuses anything but a plain dict at the call, before a coroutine exists."""
    for value in NOT_DICTS:
        with pytest.raises(TypeError) as err:
            call(value)
        msg = str(err.value)
        assert msg.startswith("Argument 'transformed_sensors' has incorrect type (expected dict, got ")
        assert ("Note that" in msg) == isinstance(value, dict)
    coro = call({})
    coro.close()


def check_not_implemented(coro, text):
    with pytest.raises(NotImplementedError) as err:
        run(coro)
    assert str(err.value) == text


def check_state_hooks(obj, deepcopy_self=True):
    obj.a = 1
    obj.items = [1]
    inits = getattr(type(obj), "inits", None)
    for twin in (copy.copy(obj), pickle.loads(pickle.dumps(obj))):
        assert twin is not obj and type(twin) is type(obj)
        assert twin.__dict__ == obj.__dict__
    assert getattr(type(obj), "inits", None) == inits  # constructor not run again
    assert copy.copy(obj).items is obj.items
    if deepcopy_self:
        assert copy.deepcopy(obj) is obj
        box = copy.deepcopy({"k": [obj]})
        assert box["k"][0] is obj
    state = obj.__getstate__()
    assert state == obj.__dict__ and state is not obj.__dict__
    obj.b = 2
    assert obj.__setstate__({"a": 5}) is None
    assert (obj.a, obj.b) == (5, 2)
    with pytest.raises((TypeError, ValueError)):
        obj.__setstate__(5)


def check_text(obj, prefix):
    name = type(obj).__name__
    assert str(obj) == repr(obj) == prefix + name
    for value, shown in [("speed", "speed"), ("", ""), (7, "7"), (None, "None")]:
        obj.name = value
        assert str(obj) == repr(obj) == prefix + shown
    del obj.name
