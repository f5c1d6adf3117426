from typing import Any

import gymnasium.spaces as gym_space

# Gymnasium's sequence space under the package's name; it does not derive from `Space` and has
# no space method set of its own.
class Sequence(gym_space.Sequence):
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.Space[Any]) -> Sequence: ...
