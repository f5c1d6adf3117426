from typing import Any, Dict as _Dict, List as _List, Optional, overload

from gymnasium import spaces as _gym
from gymnasium.spaces import Graph as Graph
from gymnasium.spaces import Text as Text

from tarvo_core.spaces.box import Box as Box
from tarvo_core.spaces.choicevector import MultiDiscrete as MultiDiscrete
from tarvo_core.spaces.dict import Dict as Dict
from tarvo_core.spaces.discrete import Discrete as Discrete
from tarvo_core.spaces.flagvector import MultiBinary as MultiBinary
from tarvo_core.spaces.sequence import Sequence as Sequence
from tarvo_core.spaces.space import Space as Space
from tarvo_core.spaces.tuple import Tuple as Tuple

__all__ = [
    "Box",
    "Discrete",
    "MultiDiscrete",
    "MultiBinary",
    "Dict",
    "Tuple",
    "Sequence",
    "Text",
    "Graph",
    "Space",
    "from_json",
    "convert_to_tarvo_space",
]

def from_json(json_data: _Dict[str, Any]) -> Space:
    """The space of the kind that the form's "type" names, read by that kind's `from_json`."""
@overload
def convert_to_tarvo_space(space: None) -> None:
    """A gymnasium space (or one of the package's) as the package's space of the same kind.

    None stays None; leaf kinds of the package come back unchanged; composites are rebuilt so
    that every subspace is the package's own (subspace objects already of the package are kept).
    Text and Graph have no kind of their own and come back unchanged.
    """
@overload
def convert_to_tarvo_space(space: _gym.Space[Any]) -> _gym.Space[Any]: ...

def __dir__() -> _List[str]: ...
