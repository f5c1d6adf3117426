from typing import Any, Optional, Union

import gymnasium.spaces as gym_space
import numpy as np

# Gymnasium's sequence space under the package's name; it does not derive from `Space` and has
# no space method set of its own.
class Sequence(gym_space.Sequence):
    """Variable-length sequences whose elements come from one element space.

    This is gymnasium's Sequence under the package's name: it takes gymnasium's
    parameters (``space``, ``seed``, ``stack``) and adds only ``from_gym``; it
    does not offer the space method set of the other kinds.

    Example:
        >>> from tarvo_core.spaces import Discrete, Sequence
        >>> space = Sequence(Discrete(4), seed=0)
        >>> all(0 <= x < 4 for x in space.sample())
        True
    """
    def __init__(self, space: gym_space.Space[Any], seed: Optional[Union[int, np.random.Generator]] = None,
                 stack: bool = False) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.Space[Any]) -> Sequence:
        """The package's ``Sequence`` whose element space is the given space.

        Args:
            gym_space: The element space.

        Returns:
            A new ``Sequence``.
        """
