"""Flat space descriptions: element and condensed entries, composite names, index paths."""
import inspect
import logging

import gymnasium.spaces as gym
import numpy as np
import pytest

import tarvo_core.spaces as S
from tarvo_core.utils.shapetools import (convert_space_to_json, get_indices_for_shape,
                                         is_treated_as_condensed)


def rows(space, *args, **kwargs):
    out = convert_space_to_json(space, *args, **kwargs)
    return [(e["name"], e["type"], e["shape"]) for e in out]


def elements(n, type_="Box"):
    return [(f"[{i}]", type_, [1]) for i in range(n)]


@pytest.mark.parametrize("space, expected", [
    (S.Box(0, 1, shape=(2, 3)),
     [(f"[{i}][{j}]", "Box", [1]) for i in range(2) for j in range(3)]),
    (S.Box(0, 1, shape=(10, 20)), [("", "Box", [10, 20])]),
    (S.Box(0, 1, shape=(100,)), elements(100)),
    (S.Box(0, 1, shape=(101,)), [("", "Box", [101])]),
    (S.Box(0, 1, shape=()), [("", "Box", [1])]),
    (S.Box(0, 1, shape=(0, 3)), []),
    (gym.Box(0, 1, shape=(10, 20)),
     [(f"[{i}][{j}]", "Box", [1]) for i in range(10) for j in range(20)]),
    (gym.Box(0, 1, shape=(200,)), [("", "Box", [200])]),
    (S.Dict({"pos": S.Box(0, 1, shape=(2,)), "mode": S.Discrete(3)}),
     [("['pos'][0]", "Box", [1]), ("['pos'][1]", "Box", [1]), ("['mode']", "Discrete", [3])]),
    (S.Tuple((S.Discrete(2), S.MultiBinary(3))),
     [("[0]", "Discrete", [2]), ("[1][0]", "MultiBinary", [1]), ("[1][1]", "MultiBinary", [1]),
      ("[1][2]", "MultiBinary", [1])]),
    (S.MultiDiscrete([3, 4]), [("[0]", "Discrete", [3]), ("[1]", "Discrete", [4])]),
    (S.MultiDiscrete([[2, 3], [4, 5]]),
     [("[0][0]", "Discrete", [2]), ("[0][1]", "Discrete", [3]), ("[1][0]", "Discrete", [4]),
      ("[1][1]", "Discrete", [5])]),
    (S.MultiDiscrete([2] * 150), [("", "MultiDiscrete", [150])]),
    (S.MultiBinary(5), elements(5, "MultiBinary")),
    (S.MultiBinary(200), [("", "MultiBinary", [200])]),
    (gym.Text(42), [("", "Text", [42])]),
    (S.Sequence(S.Box(0, 1, shape=(500,))), [("", "Sequence", [1])]),
    (gym.Graph(gym.Box(0, 1, shape=(3, 2)), None), [("", "Graph", [6])]),
    (gym.Graph(gym.Discrete(4), None), [("", "Graph", [1])]),
    (S.Dict({"a": S.Dict({"b": S.Discrete(2)})}), [("['a']['b']", "Discrete", [2])]),
    (S.Tuple((S.Discrete(2), S.Tuple((S.Discrete(3), S.Discrete(4))))),
     [("[0]", "Discrete", [2]), ("[1][0]", "Discrete", [3]), ("[1][1]", "Discrete", [4])]),
    (gym.Dict({"it's": gym.Discrete(2), 7: gym.Discrete(3)}),
     [("['it's']", "Discrete", [2]), ("['7']", "Discrete", [3])]),
])
def test_descriptions(space, expected):
    out = convert_space_to_json(space)
    assert [list(e) for e in out] == [["name", "type", "shape"]] * len(out)
    assert rows(space) == expected


def test_large_multidiscrete_counts_sum_of_dims():
    # 20 x 20 counts 40, so it is described element by element.
    out = rows(S.MultiDiscrete(np.full((20, 20), 3)))
    assert len(out) == 400 and out[-1] == ("[19][19]", "Discrete", [3])


def test_discrete_shape_holds_the_spaces_own_n():
    space = S.Discrete(5)
    assert convert_space_to_json(space)[0]["shape"][0] is space.n


@pytest.mark.parametrize("args, kwargs, count", [
    ((S.Box(0, 1, shape=(10, 11)),), {}, 1),
    ((S.Box(0, 1, shape=(10, 11)),), {"condensed_threshold": 110}, 110),
    ((S.Box(0, 1, shape=(110,)),), {"condensed_threshold": 109.9}, 1),
    ((S.Box(0, 1, shape=(110,)),), {"condensed_threshold": 110.9}, 110),
    ((S.Box(0, 1, shape=(1000,)), False), {}, 1000),
    ((S.Box(0, 1, shape=(1000,)), None), {}, 1000),
    ((S.Box(0, 1, shape=(1000,)), 0), {}, 1000),
    # Subspaces are described with the caller's own settings.
    ((S.Dict({"big": S.Box(0, 1, shape=(1000,))}),), {}, 1),
    ((S.Tuple((S.Box(0, 1, shape=(1000,)),)), False), {}, 1000),
])
def test_condensing(args, kwargs, count):
    assert len(convert_space_to_json(*args, **kwargs)) == count


def test_nested_condensed_entry_is_named():
    assert rows(S.Dict({"big": S.Box(0, 1, shape=(300,))})) == [("['big']", "Box", [300])]


@pytest.mark.parametrize("space, kwargs, expected", [
    (S.Box(0, 1, shape=(101,)), {}, True),
    (S.Box(0, 1, shape=(100,)), {}, False),
    (S.Box(0, 1, shape=(101,)), {"is_condensed_enabled": False}, False),
    (gym.Box(0, 1, shape=(60, 60)), {}, True),
    (gym.Box(0, 1, shape=(10, 20)), {}, False),
    (S.Discrete(1000), {"condensed_threshold": -1}, True),
    (S.Dict({}), {}, False),
    (S.Dict({}), {"condensed_threshold": -1}, True),
])
def test_is_treated_as_condensed(space, kwargs, expected):
    assert is_treated_as_condensed(space, **kwargs) is expected


@pytest.mark.parametrize("shape, as_string, expected", [
    ((2, 3), True, ["[0][0]", "[0][1]", "[0][2]", "[1][0]", "[1][1]", "[1][2]"]),
    ([2, 3], False, [[0, 0], [0, 1], [0, 2], [1, 0], [1, 1], [1, 2]]),
    ((), True, [""]),
    ((), None, [[]]),
    ((3, 0), True, []),
    ((0, 2.0), True, []),  # no paths left: range() of later dimensions never runs
    ((-1,), True, []),
    ((np.int64(2),), True, ["[0]", "[1]"]),
])
def test_indices_for_shape(shape, as_string, expected):
    assert get_indices_for_shape(shape, as_string) == expected


def test_unknown_kind_logs_and_gives_nothing(caplog):
    class Odd(gym.Space):
        def __init__(self):
            super().__init__(shape=(3,))

        def __str__(self):
            return "odd"

    caplog.set_level(logging.INFO, logger="tarvo_core.utils.shapetools")
    assert convert_space_to_json(Odd()) == []
    assert rows(gym.Tuple((Odd(), gym.Discrete(2)))) == [("[1]", "Discrete", [2])]
    assert [r.getMessage() for r in caplog.records] == [
        f"Unknown space: 'odd' of type '{Odd!s}'"] * 2


@pytest.mark.parametrize("call, error", [
    (lambda: convert_space_to_json(object()), AttributeError),
    (lambda: is_treated_as_condensed(object(), False), AttributeError),
    (lambda: convert_space_to_json(S.Box(0, 1, (3,)), True, "100"), TypeError),
    (lambda: get_indices_for_shape((2.0,)), TypeError),
    (lambda: convert_space_to_json(), TypeError),
    (lambda: convert_space_to_json(S.Discrete(2), True, 100, 1), TypeError),
    (lambda: get_indices_for_shape((2,), strings=True), TypeError),
])
def test_errors(call, error):
    with pytest.raises(error):
        call()


def test_threshold_type_message():
    with pytest.raises(TypeError, match=r"Argument 'condensed_threshold' has incorrect type"):
        is_treated_as_condensed(S.Discrete(2), True, "1")


def test_signatures():
    assert str(inspect.signature(convert_space_to_json)) == (
        "(space: 'gym.Space', is_condensed_enabled: 'bool' = True, "
        "condensed_threshold: 'int' = 100)")
    assert str(inspect.signature(get_indices_for_shape)) == (
        "(shape: 'Union[tuple | list]', as_string: 'bool' = True)")
