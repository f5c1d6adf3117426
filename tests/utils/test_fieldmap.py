from collections import OrderedDict

import numpy as np
import pytest

from tarvo_core.utils import fieldmap
from tarvo_core.utils.fieldmap import AttrDict


def test_docs():
    assert fieldmap.__doc__.startswith("@private")
    assert "d = AttrDict({'a': 1, 'b': {'c': 2}})" in fieldmap.__doc__
    assert AttrDict.__doc__ == (
        "Dictionary subclass whose entries can be accessed by attributes\n(as well as normally).")


def test_nested_attribute_and_key_reads():
    d = AttrDict({"a": 1, "b": {"c": 2}})
    assert (d.a, d.b.c, d["b"]["c"]) == (1, 2, 2)
    assert isinstance(d, dict) and d == {"a": 1, "b": {"c": 2}}
    assert d.__dict__ is d and d.__class__ is AttrDict


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((), {"a": 1, "b": 2}),
    (([("a", 1), ("b", 2)],), {}),
    (({"a": 1, "b": 0},), {"b": 2}),
])
def test_constructor_takes_what_dict_takes(args, kwargs):
    d = AttrDict(*args, **kwargs)
    assert d == dict(*args, **kwargs) and list(d) == list(dict(*args, **kwargs))


@pytest.mark.parametrize("args, error", [(({}, {}), TypeError), (([(1, 2, 3)],), ValueError),
                                         ((5,), TypeError)])
def test_constructor_errors_are_dicts(args, error):
    with pytest.raises(error):
        AttrDict(*args)


def test_conversion_is_deep_new_and_leaves_the_input_alone():
    arr = np.zeros(3)
    inner = {"x": {"y": 1}}
    ordered = OrderedDict([("z", 1), ("a", {"q": 2})])
    pairs = [{"k": 1}]
    src = {"inner": inner, "ordered": ordered, "arr": arr, "pairs": pairs, 7: {"k": 2}}
    d = AttrDict(src, kw={"y": 1})
    assert d.inner.x.y == 1 and d.kw.y == 1 and d.ordered.a.q == 2
    assert type(d.ordered) is AttrDict and list(d.ordered) == ["z", "a"]
    assert d.arr is arr and d.pairs is pairs and type(d.pairs[0]) is dict
    with pytest.raises(AttributeError):
        d.pairs[0].k
    assert type(d[7]) is AttrDict and d[7].k == 2
    assert d.inner is not inner and type(inner["x"]) is dict
    assert src == {"inner": {"x": {"y": 1}}, "ordered": ordered, "arr": arr, "pairs": pairs,
                   7: {"k": 2}}
    again = AttrDict(d)
    assert again == d and again.inner is not d.inner and again.inner.x is not d.inner.x


def test_entries_win_over_methods_and_late_values_stay_as_stored():
    d = AttrDict({"items": 1, "keys": {"k": 2}})
    assert d.items == 1 and d.keys.k == 2
    assert list(dict.items(d)) == [("items", 1), ("keys", {"k": 2})]
    d.late = {"x": 1}
    d["later"] = {"y": 1}
    assert type(d.late) is dict and type(d.later) is dict and d["late"] == {"x": 1}
    d.get = 5
    assert d["get"] == 5 and d.get == 5


def test_missing_attributes_and_keys():
    d = AttrDict(a=1)
    del d.a
    assert d == {}
    with pytest.raises(AttributeError, match="'AttrDict' object has no attribute 'a'"):
        del d.a
    with pytest.raises(AttributeError):
        d.speed
    with pytest.raises(AttributeError):
        del d.keys
    with pytest.raises(KeyError):
        d["speed"]


def test_self_containing_input_is_refused():
    loop = {}
    loop["self"] = loop
    with pytest.raises(RecursionError):
        AttrDict(loop)
