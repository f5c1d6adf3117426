from typing import Any, ClassVar, Dict, List, NoReturn, Optional, Sequence, Tuple, Union

import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core import _kit
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.spaces.box import Box
from tarvo_core.spaces.dict import Dict as DictSpace
from tarvo_core.spaces.space import Space

class MultiBinary(Space, gym_space.MultiBinary):
    """A fixed-size array of on/off flags (gymnasium's MultiBinary with the space method set).

    The constructor takes gymnasium's parameters (``n``, an int or a shape, and
    ``seed``) and hands them on unchanged. It has no action mask space.

    Example:
        >>> from tarvo_core.spaces import MultiBinary
        >>> space = MultiBinary(4)
        >>> space.flat_action_size()
        4
        >>> space.to_json()
        {'type': 'MultiBinary', 'n': 4}
    """
    _flat_form: ClassVar[Tuple[_kit.function, int]]
    def __init__(self, n: Union[np.ndarray, Sequence[int], int],
                 seed: Optional[Union[int, np.random.Generator]] = None) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.MultiBinary) -> MultiBinary:
        """Build the package's space from a gymnasium space of the same kind.

        The new space has the same defining parameters; the source's random generator is not
        carried over.

        Args:
            gym_space: A gymnasium space of this kind.

        Returns:
            A new space of this kind.
        """
    def reshape(self, sensors: Any) -> Any:
        """Bring a raw value to a sample: the value is returned as it is.

        Args:
            sensors: The flags.

        Returns:
            ``sensors`` itself.
        """
    def flatten(self) -> Box:
        """The space of flat samples: an int8 ``Box`` between 0 and 1 with one entry per flag.

        Returns:
            A one-axis ``Box``.
        """
    def flatten_sample(self, sample: Any) -> np.ndarray:
        """The sample as a one-dimensional array, flags in row-major order.

        Args:
            sample: A plain sample of the space.

        Returns:
            A new one-dimensional numpy array.
        """
    def unflatten_sample(self, sample: Any) -> np.ndarray:
        """Bring a flat sample back to the space's shape (the inverse of ``flatten_sample``).

        Args:
            sample: A one-dimensional array (or anything numpy reads as one).

        Returns:
            A numpy array of shape ``n``.
        """
    def flat_action_size(self) -> int:
        """The number of action entries a policy emits for this space: one per flag.

        Returns:
            A plain int.
        """
    # Always raises NotImplementedError: not a supported action space.
    def get_action_mask_space(self) -> NoReturn:
        """Not offered: a flag array has no action mask space.

        Raises:
            NotImplementedError: Always.
        """
    def get_no_action_mask(self) -> np.ndarray:
        """The action mask that allows every action.

        Returns:
            int8 ones of the space's shape.
        """
    def convert_to_tarvo_space(self, sensors: List[Sensor]) -> DictSpace:
        """The observation space of one sensor per flag.

        Args:
            sensors: A list of ``Sensor``, one per flag in row-major order.

        Returns:
            A ``Dict`` space mapping each sensor's name to a one-flag
            ``MultiBinary``.

        Raises:
            TypeError: If ``sensors`` is not a list.
            Exception: If the number of sensors is not the number of flags.
        """
    def unbatch_sample(self, sample: Any) -> Any:
        """Remove the leading batch axis (of length 1) from a batched sample.

        Args:
            sample: A batched sample.

        Returns:
            The plain sample.
        """
    def expand_dims_of_batch(self, sample: Any) -> Any:
        """Add a leading batch axis of length 1 to a sample.

        Args:
            sample: A plain sample (a numpy array, or a tensor with ``unsqueeze``).

        Returns:
            The batched sample.
        """
    def get_sample_as_tarvo_sensors(self, sample: Any, sensors: List[Sensor]) -> Dict[str, int]:
        """The sample as one value per sensor, flags in row-major order.

        Args:
            sample: A plain sample of the space.
            sensors: A list of ``Sensor``, one per flag.

        Returns:
            A dict mapping each sensor's name to its flag, as an int.

        Raises:
            TypeError: If ``sensors`` is not a list.
        """
    def generate_sensors(self) -> List[Sensor]:
        """One new sensor per flag, each named "multi-binary-" and a fresh random identifier.

        Returns:
            A list of ``Sensor``.
        """
    def get_boundaries(self) -> Tuple[np.ndarray, np.ndarray]:
        """The bounds of the space's values.

        Returns:
            A tuple (low, high) of int8 arrays of shape ``n``: zeros and ones.
        """
    def coerce_sample(self, sample: Union[np.ndarray, List[Any]]) -> np.ndarray:
        """Conform the sample to the space"""
    def to_json(self) -> Dict[str, Any]:
        """The JSON form of the space.

        Returns:
            A dict with "type" ("MultiBinary") and "n"; ``from_json`` reads it
            back.
        """
    @staticmethod
    def from_json(json_data: Dict[str, Any]) -> MultiBinary:
        """Build a space from its JSON form (what ``to_json`` writes).

        Args:
            json_data: The JSON form, a dict.

        Returns:
            A new space of this kind.
        """
