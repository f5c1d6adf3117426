from typing import Any, Optional, Union

import gymnasium.spaces as gym_space
import numpy as np

# Gymnasium's sequence space under the package's name; it does not derive from `Space` and has
# no space method set of its own.
class Sequence(gym_space.Sequence):
    def __init__(self, space: gym_space.Space[Any], seed: Optional[Union[int, np.random.Generator]] = None,
                 stack: bool = False) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.Space[Any]) -> Sequence: ...
