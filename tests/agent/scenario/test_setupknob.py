import numpy as np
import pytest

from tarvo_core.agent.scenario.setupknob import ScenarioVariable, TarvoBox, TarvoDiscrete

BOX, CHOICES, CONST = "box", "choices", "const"


def kind(var):
    if var.space is None:
        return CONST
    return BOX if type(var.space) is TarvoBox else CHOICES


def shape_of(var):
    """(kind, bounds / choices / constant) of a variable."""
    k = kind(var)
    if k == BOX:
        return k, (var.space.low, var.space.high)
    if k == CHOICES:
        assert var.space.n == len(var.space.choices)
        return k, var.space.choices
    return k, var.value


@pytest.mark.parametrize("value, expected", [
    ([0, 5], (BOX, (0.0, 5.0))),
    ([5, 0], (CHOICES, [5.0, 0.0])),
    ([3, 3], (CHOICES, [3.0, 3.0])),
    ([1, 2, 3], (CHOICES, [1.0, 2.0, 3.0])),
    ([], (CHOICES, [])),
    (["b", "a"], (CHOICES, ["b", "a"])),
    (["1", "2"], (BOX, (1.0, 2.0))),
    # Two texts that are not numbers are choices in either order; so are elements that
    # cannot be compared.
    (["a", "b"], (CHOICES, ["a", "b"])),
    (["blue", "red"], (CHOICES, ["blue", "red"])),
    (["red", "blue"], (CHOICES, ["red", "blue"])),
    (["a", 1], (CHOICES, ["a", "1"])),
    ([1, "2"], (CHOICES, [1.0, 2.0])),
    ((0, 5), (CONST, (0, 5))),
    (np.array([0, 5]), (BOX, (0.0, 5.0))),
    (np.array([1, 2, 3]), (CHOICES, [1.0, 2.0, 3.0])),
    (np.array(["x", "y"]), (CHOICES, ["x", "y"])),
    (5, (CONST, 5)),
    ("text", (CONST, "text")),
    (None, (CONST, None)),
    ({"type": "is_equal", "data": "7", "format": "Number"}, (CONST, 7)),
    ({"type": "is_equal", "data": "7", "format": "Decimal"}, (CONST, 7.0)),
    ({"type": "is_equal", "data": 7, "format": "String"}, (CONST, "7")),
    ({"type": "is_equal", "data": 7.9, "format": "Number"}, (CONST, 7)),
    ({"type": "is_equal", "data": 7}, (CONST, 7)),
    ({"type": "is_equal", "data": "x", "format": "Number"}, (CONST, "x")),
    ({"type": "is_between", "data": [5, 0]}, (BOX, (5.0, 0.0))),
    ({"type": "is_between", "data": [3]}, (CONST, [3])),
    ({"type": "is_element_of", "data": [1, 2], "format": "Number"}, (CHOICES, [1.0, 2.0])),
    ({"type": "is_element_of", "data": ["1", 2], "format": "String"}, (CHOICES, ["1", "2"])),
    ({"type": "is_element_of", "data": [1, 2], "format": "Other"}, (CHOICES, [])),
    ({"type": "is_element_of", "data": [1, 2], "format": 5}, (CONST, [1, 2])),
    ({"type": "is_element_of", "data": ["1", "b"]}, (CHOICES, ["1", "b"])),
    ({"type": "is_element_of", "data": [1.5, 2]}, (CHOICES, [1.5, 2.0])),
    ({"type": "nope", "data": 1}, (CONST, 1)),
    ({"data": 7}, (CONST, 7)),
    ({"type": "is_between"}, (CONST, {"type": "is_between"})),
])
def test_descriptions(value, expected):
    var = ScenarioVariable(value)
    got = shape_of(var)
    assert got[0] == expected[0]
    assert got[1] == expected[1] and type(got[1]) is type(expected[1])
    if kind(var) != CONST:
        assert var.value is (value["data"] if isinstance(value, dict) else value)


def test_constant_conversions_keep_their_types():
    # "Number" is an integer for a constant and floats for choices.
    assert type(ScenarioVariable({"type": "is_equal", "data": "7", "format": "Number"}).value) is int
    var = ScenarioVariable({"type": "is_element_of", "data": ["7"], "format": "Number"})
    assert var.space.choices == [7.0] and type(var.space.choices[0]) is float


@pytest.mark.parametrize("value, choices", [
    ([1, [2]], ["1", "[2]"]),
    (np.array([[1, 2], [3, 4]]), ["[1, 2]", "[3, 4]"]),
])
def test_pairs_that_are_not_numbers_are_choices(value, choices):
    assert ScenarioVariable(value).space.choices == choices


def test_to_json_forms():
    box = ScenarioVariable([0, 5])
    assert box.to_json() == {"data": [0.0, 5.0], "type": "is_between"}
    assert list(box.to_json()) == ["data", "type"]
    choices = ScenarioVariable([1, 2, 3])
    assert choices.to_json() == {"data": [1.0, 2.0, 3.0], "type": "is_element_of"}
    assert choices.to_json()["data"] is choices.space.choices
    const = ScenarioVariable((1, 2))
    assert const.to_json() == {"data": (1, 2), "type": "is_equal"}
    # Written forms read back the same way; number texts come back as floats.
    assert ScenarioVariable(box.to_json()).to_json() == box.to_json()
    texts = ScenarioVariable({"type": "is_element_of", "data": ["1", "2"], "format": "String"})
    assert ScenarioVariable(texts.to_json()).space.choices == [1.0, 2.0]


def test_sampling_and_convert_to_constant():
    np.random.seed(3)
    box = ScenarioVariable([2, 4])
    draws = [box.sample() for _ in range(50)]
    assert all(type(d) is float and 2 <= d < 4 for d in draws)
    assert kind(box) == BOX  # sampling changes nothing

    choices = ScenarioVariable(["x", "y"])
    picked = {choices.sample() for _ in range(50)}
    assert picked == {"x", "y"} and all(isinstance(p, np.str_) for p in picked)

    box.convert_to_constant()
    assert box.space is None and type(box.value) is float and 2 <= box.value < 4
    fixed = box.value
    box.convert_to_constant()
    assert box.value == fixed and box.sample() == fixed
    assert box.to_json() == {"data": fixed, "type": "is_equal"}
    assert ScenarioVariable(5).sample() == 5


def test_equal_bounds_sample_the_bound():
    assert TarvoBox(3, 3).sample() == 3.0


def test_empty_choices_cannot_sample():
    var = ScenarioVariable([])
    with pytest.raises(ValueError):
        var.sample()
    with pytest.raises(ValueError):
        var.convert_to_constant()
    assert var.space is not None


@pytest.mark.parametrize("make", [
    lambda: TarvoBox("1", 2),
    lambda: TarvoBox(1, None),
    lambda: TarvoDiscrete([1], format=5),
    lambda: TarvoDiscrete([1], format=type("S", (str,), {})("Number")),
])
def test_direct_construction_refusals(make):
    with pytest.raises(TypeError):
        make()


def test_direct_construction():
    box = TarvoBox(1, np.float32(2.5))
    assert (box.low, box.high) == (1.0, 2.5) and type(box.low) is float
    d = TarvoDiscrete(np.array([3, 1]))
    assert (d.n, d.choices) == (2, [3.0, 1.0])
    with pytest.raises(ValueError):
        TarvoDiscrete(["x"], format="Decimal")


def test_text_forms():
    assert str(ScenarioVariable(5)) == "5 (space=None)"
    var = ScenarioVariable([0, 1])
    assert str(var) == f"[0, 1] (space={var.space!r})"
    assert "TarvoBox object at" in repr(var.space)
    # No equality of their own: only the same object compares equal.
    assert ScenarioVariable(5) != ScenarioVariable(5)


def _draws(sample, seed, n=20):
    """n draws of sample() from numpy's global generator seeded with `seed`: values and types."""
    np.random.seed(seed)
    return [(type(v), v) for v in (sample() for _ in range(n))]


def _changed_in_place(d):
    d.choices[1] = "w"


def _replaced(d):
    d.choices = ["p", "q", "r", "s"]


def _other_elements(d):
    d.choices = [True, False, 1]  # bool is not an exact int: numpy's own path


@pytest.mark.parametrize("choices", [["x", "y", "z"], [1, 2, 3], ["0.1", "0.9"]])
@pytest.mark.parametrize("change", [None, _changed_in_place, _replaced, _other_elements])
def test_choice_draws_match_numpys_choice_of_the_list(choices, change):
    # Draws of a space (whose kept array serves from the second draw on) and numpy's choice of
    # the same list, from the same seed, before and after the choices change.
    d = TarvoDiscrete(choices)
    assert _draws(d.sample, 5) == _draws(lambda: np.random.choice(list(d.choices)), 5)
    if change is not None:
        change(d)
        assert _draws(d.sample, 6) == _draws(lambda: np.random.choice(list(d.choices)), 6)
        assert {v for _, v in _draws(d.sample, 7, 60)} == set(np.array(d.choices).tolist())


@pytest.mark.parametrize("choices, error", [([], ValueError), ([[1, 2], [3, 4]], ValueError)])
def test_choices_numpy_refuses_keep_numpys_error(choices, error):
    d = TarvoDiscrete(["x"])
    d.choices = choices
    with pytest.raises(error) as ours:
        d.sample()
    with pytest.raises(error) as numpys:
        np.random.choice(choices)
    assert str(ours.value) == str(numpys.value)


def test_a_replaced_choice_or_a_subclass_gets_the_list_itself(monkeypatch):
    seen = []
    d = TarvoDiscrete(["x", "y"])
    d.sample()  # the kept array exists
    monkeypatch.setattr(np.random, "choice", lambda a: seen.append(a) or "picked")
    assert d.sample() == "picked" and seen[-1] is d.choices
    monkeypatch.undo()

    class Sub(TarvoDiscrete):
        pass

    s = Sub(["x", "y"])
    s.sample()
    assert not hasattr(s, "_choice_array")
    assert _draws(s.sample, 3) == _draws(lambda: np.random.choice(["x", "y"]), 3)
