"""Package-level names of tarvo_core.spaces."""
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest

import tarvo_core.spaces as S


@pytest.mark.parametrize(
    "form, kind",
    [
        ({"type": "Box", "low": [0.0], "high": [1.0], "shape": [1], "dtype": "float32"}, "Box"),
        ({"type": "Discrete", "n": 3}, "Discrete"),
        ({"type": "MultiDiscrete", "nvec": [2, 3]}, "MultiDiscrete"),
        ({"type": "MultiBinary", "n": 4}, "MultiBinary"),
        ({"type": "Tuple", "spaces": [{"type": "Discrete", "n": 2}]}, "Tuple"),
        ({"type": "Dict", "spaces": {"a": {"type": "Discrete", "n": 2}}}, "Dict"),
    ],
)
def test_from_json_dispatches_on_type(form, kind):
    space = S.from_json(form)
    assert type(space) is getattr(S, kind) and space.to_json()["type"] == kind


def test_from_json_refuses_an_unknown_type():
    with pytest.raises(ValueError, match="Sequence"):
        S.from_json({"type": "Sequence"})
    with pytest.raises(KeyError):
        S.from_json({"n": 2})


@pytest.mark.parametrize(
    "space, kind",
    [
        (gym.spaces.Box(0, 1, shape=(2,)), "Box"),
        (gym.spaces.Discrete(3), "Discrete"),
        (gym.spaces.MultiDiscrete([2, 2]), "MultiDiscrete"),
        (gym.spaces.MultiBinary(2), "MultiBinary"),
        (gym.spaces.Tuple([gym.spaces.Discrete(2)]), "Tuple"),
        (gym.spaces.Dict({"a": gym.spaces.Discrete(2)}), "Dict"),
        (gym.spaces.Sequence(gym.spaces.Discrete(2)), "Sequence"),
    ],
)
def test_convert_to_tarvo_space_gives_the_same_kind(space, kind):
    out = S.convert_to_tarvo_space(space)
    assert type(out) is getattr(S, kind) and out == space


def test_convert_to_tarvo_space_keeps_own_spaces():
    box = S.Box(0, 1, shape=(1,))
    assert S.convert_to_tarvo_space(box) is box
    mixed = S.Dict({"own": box, "gym": gym.spaces.Discrete(2)})
    out = S.convert_to_tarvo_space(mixed)
    assert out["own"] is box and type(out["gym"]) is S.Discrete
    seq = S.convert_to_tarvo_space(gym.spaces.Sequence(gym.spaces.Discrete(2)))
    assert type(seq.feature_space) is S.Discrete
    text = gym.spaces.Text(5)
    assert S.convert_to_tarvo_space(text) is text and S.convert_to_tarvo_space(None) is None
    with pytest.raises(TypeError):
        S.convert_to_tarvo_space(3)


def test_exports_and_lazy_kind_modules():
    assert S.Text is gym.spaces.Text and S.Graph is gym.spaces.Graph
    assert set(S.__all__) >= {"Box", "Discrete", "MultiDiscrete", "MultiBinary", "Dict", "Tuple",
                              "Sequence", "Text", "Graph", "Space", "from_json",
                              "convert_to_tarvo_space"}
    code = ("import sys, tarvo_core.spaces as S; "
            "assert not any(m.startswith('tarvo_core.spaces.') and m != 'tarvo_core.spaces.space' "
            "for m in sys.modules), sorted(sys.modules); "
            "import tarvo_core.spaces.dict; assert 'tarvo_core.agent.sensors.sensor' not in sys.modules; "
            "assert S.Text(max_length=100000).max_length == 100000")
    subprocess.run([sys.executable, "-c", code], check=True,
                   env={"PYTHONPATH": ":".join(sys.path)})
