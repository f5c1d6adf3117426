from collections import OrderedDict

import pytest

from tarvo_core.config.knobtools import combine_runbooks


def test_empty():
    base = {}
    out = combine_runbooks({}, base)
    assert out == {} and out is not base


def test_override_nested_merge_and_key_order():
    c1 = {"a": 1, "b": {"x": 1}}
    c2 = {"b": {"x": 0, "y": 2}, "c": 3}
    out = combine_runbooks(c1, c2)
    assert out == {"b": {"x": 1, "y": 2}, "c": 3, "a": 1}
    assert list(out) == ["b", "c", "a"]
    assert c2 == {"b": {"x": 0, "y": 2}, "c": 3} and c1 == {"a": 1, "b": {"x": 1}}


@pytest.mark.parametrize("c1, c2, expected", [
    ({"k": [1]}, {"k": [0, 2]}, {"k": [1]}),
    ({"k": None}, {"k": {"x": 1}}, {"k": None}),
    ({"k": {"a": {"b": 1}}}, {"k": {"a": {"c": 2}, "d": 3}}, {"k": {"a": {"c": 2, "b": 1}, "d": 3}}),
])
def test_replace_and_deep_merge(c1, c2, expected):
    assert combine_runbooks(c1, c2) == expected


def test_shallow_copies_share_untouched_values():
    inner = {"x": 1}
    untouched = {"z": 0}
    out = combine_runbooks({"k": inner}, {"u": untouched})
    assert out["k"] is inner and out["u"] is untouched


def test_result_kind_follows_base_copy():
    out = combine_runbooks({"a": 1}, OrderedDict(b=2))
    assert type(out) is OrderedDict and list(out) == ["b", "a"]


@pytest.mark.parametrize("c1, c2, exc", [
    (None, {}, AttributeError),
    ({}, None, AttributeError),
    ({"k": {"x": 1}}, {"k": 5}, AttributeError),
])
def test_errors(c1, c2, exc):
    with pytest.raises(exc):
        combine_runbooks(c1, c2)


def test_call_shape():
    assert combine_runbooks(config1={"a": 1}, config2={}) == {"a": 1}
    with pytest.raises(TypeError):
        combine_runbooks({})
    with pytest.raises(TypeError):
        combine_runbooks({}, {}, {})
