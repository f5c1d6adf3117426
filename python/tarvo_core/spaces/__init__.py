"""The package's space kinds and the package-level space functions.

The kinds live in compiled modules that look names of this package up when their operations run;
they are bound here on first access (PEP 562), so importing the package loads none of them.
"""
import importlib
# Private names: the package's own Dict, Tuple, ... are its space kinds.
from typing import Any as _Any, Dict as _Dict, List as _List, Optional as _Optional

from gymnasium import spaces as _gym

from .space import Space

Text = _gym.Text
Graph = _gym.Graph

_KINDS = {
    "Box": "box",
    "Discrete": "discrete",
    "MultiDiscrete": "choicevector",
    "MultiBinary": "flagvector",
    "Dict": "dict",
    "Tuple": "tuple",
    "Sequence": "sequence",
}

__all__ = [*_KINDS, "Text", "Graph", "Space", "from_json", "convert_to_tarvo_space"]


def __getattr__(name: str) -> _Any:
    module = _KINDS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    cls = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = cls
    return cls


def _kind(name: str) -> _Any:
    # Bound names first, so a patched package attribute is what the functions below use.
    cls = globals().get(name)
    return cls if cls is not None else __getattr__(name)


def __dir__() -> _List[str]:
    return sorted(set(globals()) | set(_KINDS))


# "type" of a JSON form -> kind; Sequence has no JSON form.
_JSON_KINDS = ("Box", "Discrete", "MultiDiscrete", "MultiBinary", "Dict", "Tuple")


def from_json(json_data: _Dict[str, _Any]) -> Space:
    """The space of the kind that the form's "type" names, read by that kind's `from_json`."""
    kind = json_data["type"]
    if kind not in _JSON_KINDS:
        raise ValueError(f"Unknown space type: {kind!r}")
    made: Space = _kind(kind).from_json(json_data)
    return made


def convert_to_tarvo_space(space: _Optional[_gym.Space[_Any]]) -> _Optional[_gym.Space[_Any]]:
    """A gymnasium space (or one of the package's) as the package's space of the same kind.

    None stays None; leaf kinds of the package come back unchanged; composites are rebuilt so
    that every subspace is the package's own (subspace objects already of the package are kept).
    Text and Graph have no kind of their own and come back unchanged.
    """
    if space is None:
        return None
    for name in ("Dict", "Tuple"):
        gym_cls = getattr(_gym, name)
        if isinstance(space, gym_cls):
            return _kind(name).from_gym(space)
    if isinstance(space, Space):
        return space
    for name in ("Box", "Discrete", "MultiDiscrete", "MultiBinary"):
        if isinstance(space, getattr(_gym, name)):
            return _kind(name).from_gym(space)
    if isinstance(space, _gym.Sequence):
        seq = _kind("Sequence")
        if type(space) is seq:
            return space
        return seq(convert_to_tarvo_space(space.feature_space), stack=space.stack)
    if isinstance(space, (_gym.Text, _gym.Graph)):
        return space
    raise TypeError(f"Cannot convert {type(space).__name__} to a space of the package")
