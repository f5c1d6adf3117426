from collections import OrderedDict

import pytest

from tarvo_core.utils import rankedfieldmap
from tarvo_core.utils.rankedfieldmap import OrderedAttrDict


def missing(name):
    return f"'OrderedAttrDict' object has no attribute '{name}'"


def test_ordered_source_is_converted_deeply_into_new_objects():
    inner = OrderedDict(c=2)
    plain = {"x": OrderedDict(q=1)}
    src = OrderedDict([("b", 1), ("a", inner), ("p", plain)])
    d = OrderedAttrDict(src)
    assert isinstance(d, OrderedDict) and rankedfieldmap.OrderedDict is OrderedDict
    assert list(d) == ["b", "a", "p"]
    assert d.a.c == 2 and type(d.a) is OrderedAttrDict and d.a is not inner
    assert type(inner) is OrderedDict and inner == OrderedDict(c=2)
    assert d.p is plain and type(plain["x"]) is OrderedDict
    with pytest.raises(AttributeError):
        d.p.x


@pytest.mark.parametrize("args, kwargs", [
    (({"a": OrderedDict(c=1)},), {}),
    (([("a", OrderedDict(c=1))],), {}),
    ((), {"a": OrderedDict(c=1)}),
])
def test_other_sources_are_not_converted(args, kwargs):
    d = OrderedAttrDict(*args, **kwargs)
    assert type(d.a) is OrderedDict
    with pytest.raises(AttributeError):
        d.a.c


def test_extra_arguments_after_an_ordered_source_are_ignored():
    d = OrderedAttrDict(OrderedDict(a=1), {"b": 2}, c=3)
    assert d == OrderedDict(a=1)
    with pytest.raises(TypeError):
        OrderedAttrDict({"a": 1}, {"b": 2})
    assert OrderedAttrDict() == OrderedAttrDict(OrderedDict()) == {}


def test_methods_win_over_entries_and_writes_go_to_entries():
    d = OrderedAttrDict(OrderedDict(a=1))
    d.items = 3
    d._private = 4
    d.a = 5
    assert callable(d.items) and d["items"] == 3
    assert list(d.items()) == [("a", 5), ("items", 3), ("_private", 4)]
    assert "items" not in vars(d)
    del d.a
    assert list(d) == ["items", "_private"]


def test_missing_attribute_messages_keep_the_key_error_as_context():
    d = OrderedAttrDict()
    with pytest.raises(AttributeError) as err:
        d.speed
    assert str(err.value) == missing("speed")
    assert isinstance(err.value.__context__, KeyError) and err.value.__cause__ is None
    with pytest.raises(AttributeError, match=missing("speed")):
        del d.speed
    with pytest.raises(AttributeError, match=missing("keys")):
        del d.keys
    with pytest.raises(KeyError):
        d["speed"]


def test_from_ordered_dict_and_convert():
    with pytest.raises(TypeError, match="Input must be an OrderedDict"):
        OrderedAttrDict.from_ordered_dict({"a": 1})
    with pytest.raises(TypeError, match="Input must be an OrderedDict"):
        OrderedAttrDict._convert([])
    src = OrderedAttrDict(OrderedDict(a=OrderedDict(b=1)))
    again = OrderedAttrDict.from_ordered_dict(src)
    assert again == src and again is not src and again.a is not src.a

    class Sub(OrderedAttrDict):
        pass

    for built in (Sub._convert(OrderedDict(a=OrderedDict(b=1))),
                  Sub.from_ordered_dict(OrderedDict(a=OrderedDict(b=1)))):
        assert type(built) is Sub and type(built.a) is Sub


def test_equality_follows_ordered_dict():
    d = OrderedAttrDict(OrderedDict([("a", 1), ("b", 2)]))
    assert d != OrderedDict([("b", 2), ("a", 1)])
    assert d == {"b": 2, "a": 1}


def test_self_containing_input_is_refused():
    loop = OrderedDict()
    loop["self"] = loop
    with pytest.raises(RecursionError):
        OrderedAttrDict(loop)
