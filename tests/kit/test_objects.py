"""The kit's object helpers (repr, str, conversions, iteration, attributes, ...) with objects
whose dunder methods raise, through the fixture module _kit_objects: each helper raises what
the builtin it stands for raises, never reads the missing result."""
import sys

import pytest

import _kit_objects as k


class Boom(Exception):
    pass


class Hostile:
    """Every dunder a helper may reach raises Boom naming itself."""

    def __repr__(self):
        raise Boom("__repr__")

    def __str__(self):
        raise Boom("__str__")

    def __format__(self, spec):
        raise Boom("__format__")

    def __int__(self):
        raise Boom("__int__")

    def __index__(self):
        raise Boom("__index__")

    def __float__(self):
        raise Boom("__float__")

    def __bool__(self):
        raise Boom("__bool__")

    def __iter__(self):
        raise Boom("__iter__")

    def __len__(self):
        raise Boom("__len__")

    def __contains__(self, item):
        raise Boom("__contains__")

    def __getattr__(self, name):
        raise Boom("__getattr__")

    def __getitem__(self, key):
        raise Boom("__getitem__")

    def __call__(self):
        raise Boom("__call__")

    def keys(self):
        raise Boom("keys")


class BadNext:
    """An iterator whose second step raises."""

    def __init__(self):
        self.n = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n > 1:
            raise Boom("__next__")
        return 1


def deep_list():
    x = []
    for _ in range(sys.getrecursionlimit() + 10):
        x = [x]
    return x


# (helper of the fixture, the builtin it stands for)
HELPERS = {
    "repr": repr,
    "str": str,
    "to_str": str,
    "stolen_str": str,
    "str_text": str,
    "format_text": lambda x: format(x, ""),
    "text": lambda x: str(x).encode(),
    "to_int": int,
    "to_float": float,
    "to_bool": bool,
    "cast_bool": bool,
    "truthy": bool,
    "to_list": list,
    "to_tuple": tuple,
    "to_dict": dict,
    "to_set": set,
    "walk": list,
    "len": len,
    "contains": lambda x: 1 in x,
    "attr": lambda x: x.field,
    "getattr_or": lambda x: getattr(x, "field", None),
    "has_attr": lambda x: hasattr(x, "field"),
    "item": lambda x: x[0],
    "call": lambda x: x(),
}

CASES = [(name, "hostile", Hostile) for name in HELPERS] + [
    ("walk", "bad next", BadNext),
    ("to_list", "bad next", BadNext),
    ("to_tuple", "bad next", BadNext),
    ("repr", "digits past the limit", lambda: 10 ** 5000),
    ("str_text", "digits past the limit", lambda: 10 ** 5000),
    ("format_text", "digits past the limit", lambda: 10 ** 5000),
    ("to_float", "too large for a float", lambda: 10 ** 400),
    ("text", "lone surrogate", lambda: "a\ud800"),
    ("repr", "nested past the recursion limit", deep_list),
    ("str", "nested past the recursion limit", deep_list),
]


def raised(call, *args):
    with pytest.raises(BaseException) as info:
        call(*args)
    return type(info.value), str(info.value)


@pytest.mark.parametrize("name, kind, make", CASES, ids=lambda v: v if isinstance(v, str) else "")
def test_helpers_raise_what_the_builtin_raises(name, kind, make):
    expected = raised(HELPERS[name], make())
    assert raised(getattr(k, name), make()) == expected

