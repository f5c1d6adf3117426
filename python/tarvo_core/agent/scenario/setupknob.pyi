from typing import Any, Optional, Union

import numpy as np

class TarvoBox:
    """A custom box space that allows for a custom sample method

    Attributes:
        low (float): The lower bound of the box
        high (float): The upper bound of the box
    """
    low: float
    high: float
    def __init__(self, low: float, high: float) -> None: ...
    def sample(self) -> float:
        """Sample from the space"""

class TarvoDiscrete:
    """A custom discrete space that allows for a custom sample method

    Attributes:
        n (int): The number of choices
        choices (list): The list of choices
    """
    n: int
    choices: list
    def __init__(self, choices: Union[list, np.ndarray], format: Optional[str] = None) -> None: ...
    def sample(self) -> Any:
        """Sample from the space"""

class ScenarioVariable:
    """@public

    Quantative Variables that describe one entry of a scenario.

    - Box: a continuous range given as a two-element list, e.g. [0, 5]
    - Discrete: the set of values the variable may take, e.g. [0, 1, 2, 3, 4]
    - Constant: a single value, e.g. 5
    """
    space: Optional[Any]
    value: Any
    def __init__(self, value: Any) -> None: ...
    def _get_space(self, value: Union[list, Any]) -> Optional[Any]:
        """Map the value to a Box, Discrete or Constant value"""
    def sample(self) -> Any:
        """Sample from the space"""
    def convert_to_constant(self) -> None:
        """Convert the variable to a constant"""
    def to_json(self) -> dict:
        """Serialize the class to JSON"""
    def __str__(self) -> str: ...
