import copy
import pickle
from collections import OrderedDict

import pytest

from tarvo_core.utils.foldedmap import CaseInsensitiveDict, maybe_wrap_case_insensitive


def index_is_true(d):
    """Every index entry names a stored key of its folded form."""
    return all(k in dict.keys(d) and k.lower() == low for low, k in d._lower_key_map.items())


def test_lookups_ignore_case_storage_does_not():
    d = CaseInsensitiveDict({"Speed": 1})
    assert d["speed"] == d["SPEED"] == d.get("SPEED") == 1
    assert "sPEED" in d and list(d) == ["Speed"]
    assert d == {"Speed": 1} and d != {"speed": 1}
    assert d._lower_key_map == {"speed": "Speed"}
    assert d.get("other") is None and d.get("other", 0) == 0


@pytest.mark.parametrize("key, items", [("SPEED", [("Height", 0), ("SPEED", 2)]),
                                        ("Speed", [("Speed", 2), ("Height", 0)])])
def test_assignment_replaces_the_entry_of_the_same_folded_form(key, items):
    d = CaseInsensitiveDict({"Speed": 1, "Height": 0})
    d[key] = 2
    assert list(d.items()) == items and d["Speed"] == 2 and index_is_true(d)


def test_several_keys_of_one_folded_form():
    d = CaseInsensitiveDict({"Speed": 1, "SPEED": 2})
    assert (d["Speed"], d["SPEED"], d["speed"]) == (1, 2, 2)
    d = CaseInsensitiveDict({"Speed": 1})
    d.update(speed=3)
    assert list(d.items()) == [("Speed", 1), ("speed", 3)] and d["SPEED"] == 3
    d = CaseInsensitiveDict({"Speed": 1})
    d["speed"] = 3
    assert list(d.items()) == [("speed", 3)]


def test_removals():
    d = CaseInsensitiveDict({"Speed": 1})
    del d["SPEED"]
    assert "Speed" not in d
    with pytest.raises(KeyError) as err:
        d["speed"]
    assert err.value.args == ("speed",)
    d = CaseInsensitiveDict({"Speed": 1})
    assert d.pop("SPEED") == 1 and d == {}
    d["sPeed"] = 5
    assert list(d) == ["sPeed"] and d["SPEED"] == 5
    assert d.pop("never", "dflt") == "dflt" and list(d) == ["sPeed"]
    with pytest.raises(KeyError) as err:
        d.pop("never")
    assert err.value.args == ("never",)
    with pytest.raises(TypeError):
        d.pop("a", 1, 2)


def test_non_text_keys_match_exactly():
    d = CaseInsensitiveDict({1: "int", b"Speed": "bytes", ("T",): "tuple"})
    assert d[1] == "int" and "1" not in d and b"speed" not in d and d[("T",)] == "tuple"
    assert d._lower_key_map == {}
    with pytest.raises(TypeError):
        d[["unhashable"]]


def test_lower_casing_is_not_full_folding():
    assert "STRASSE" not in CaseInsensitiveDict({"Straße": 1})


@pytest.mark.parametrize("change, expected", [
    (lambda d: d.clear(), {}),
    (lambda d: d.popitem(), {}),
    (lambda d: d.setdefault("speed", 0), {"Speed": 1, "speed": 0}),
    (lambda d: d.__ior__({"SPEED": 2}), {"Speed": 1, "SPEED": 2}),
    (lambda d: d.update([("a", 1), ("bad",)]), {"Speed": 1, "a": 1}),
])
def test_index_stays_true_after_inherited_changes(change, expected):
    d = CaseInsensitiveDict({"Speed": 1})
    try:
        change(d)
    except ValueError:
        pass  # a bulk update failing part-way keeps what it stored
    assert d == expected and index_is_true(d)
    d["SPEED"] = 9  # no KeyError from a stale entry
    assert d["speed"] == 9 and index_is_true(d)


def test_index_rebuild_survives_a_key_that_changes_the_dict():
    armed = []

    class Hostile(str):
        def lower(self):
            if armed:
                dict.pop(armed[0], self, None)  # drops the dict's only reference to the key
            return str.lower(self)

    d = CaseInsensitiveDict()
    d[Hostile("Key")] = 1
    armed.append(d)
    d.update(other=2)  # rebuilds the index from the stored keys
    armed.clear()
    assert d == {"other": 2} and d["OTHER"] == 2


def test_setdefault_matches_exactly():
    d = CaseInsensitiveDict({"Speed": 1})
    assert d.setdefault("speed", 0) == 0 and list(d.items()) == [("Speed", 1), ("speed", 0)]
    assert d.setdefault("Speed", 5) == 1


def test_copy():
    value = [1]
    d = CaseInsensitiveDict({"Speed": value, "Height": 2})
    c = d.copy()
    assert type(c) is CaseInsensitiveDict and list(c.items()) == list(d.items())
    c["SPEED"] = 0
    assert d["speed"] is value and c["Speed"] == 0

    class Derived(CaseInsensitiveDict):
        pass

    assert type(Derived(a=1).copy()) is CaseInsensitiveDict


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy,
                                   lambda d: pickle.loads(pickle.dumps(d))])
def test_copies_get_their_own_index_and_keep_every_entry(clone):
    d = CaseInsensitiveDict({"Speed": 1, "SPEED": 2})
    d.label = "x"
    c = clone(d)
    assert type(c) is CaseInsensitiveDict and list(c.items()) == [("Speed", 1), ("SPEED", 2)]
    assert c.label == "x" and c._lower_key_map == {"speed": "SPEED"}
    c["speed"] = 3
    assert list(d.items()) == [("Speed", 1), ("SPEED", 2)] and d["speed"] == 2


def test_a_derived_resolver_serves_every_lookup():
    class Fixed(CaseInsensitiveDict):
        def _resolve_key(self, key):
            return "fixed"

    d = Fixed(fixed=1)
    assert d["any"] == 1 and "other" in d and d.get("x") == 1 and d.pop("y") == 1


def test_maybe_wrap_case_insensitive():
    inner = {"x": 1}
    plain = {"Speed": 1, "inner": inner}
    wrapped = maybe_wrap_case_insensitive(plain)
    assert type(wrapped) is CaseInsensitiveDict and wrapped is not plain
    assert wrapped == plain and wrapped["speed"] == 1 and wrapped["inner"] is inner
    assert maybe_wrap_case_insensitive(wrapped) is wrapped
    assert type(maybe_wrap_case_insensitive(OrderedDict(a=1))) is CaseInsensitiveDict
    for other in ([1], "text", None):
        assert maybe_wrap_case_insensitive(other) is other


@pytest.mark.parametrize("attrs", [{"label": "x"}.items(), 5], ids=["items view", "int"])
def test_pickle_of_a_subclass_whose_dict_is_not_a_dict(attrs):
    # The instance's __dict__ is read as dict(...) would read it: a mapping-like value is
    # copied, any other raises dict's own error.
    class Odd(CaseInsensitiveDict):
        @property
        def __dict__(self):
            return attrs

    d = Odd(A=1)
    if attrs == 5:
        with pytest.raises(TypeError, match="not iterable"):
            d.__reduce_ex__(2)
    else:
        assert d.__reduce_ex__(2)[2] == ({"A": 1}, {"label": "x"})
