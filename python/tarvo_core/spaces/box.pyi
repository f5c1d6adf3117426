from typing import Any, ClassVar, Dict, List, Optional, Sequence, SupportsFloat, Tuple, Union

import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core import _kit
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.spaces.dict import Dict as DictSpace
from tarvo_core.spaces.space import Space

class Box(Space, gym_space.Box):
    """Bounded numeric arrays of a fixed shape (gymnasium's Box with the space method set).

    The constructor takes gymnasium's parameters (``low``, ``high``, ``shape``,
    ``dtype``, ``seed``) and hands them on unchanged.

    Example:
        >>> from tarvo_core.spaces import Box
        >>> space = Box(-1.0, 1.0, shape=(2, 3))
        >>> space.flatten().shape
        (6,)
        >>> space.flatten_sample(space.sample()).shape
        (6,)
        >>> Box.from_json(space.to_json()) == space
        True
    """
    _flat_form: ClassVar[Tuple[_kit.function, int]]
    def __init__(self, low: Union[SupportsFloat, np.ndarray, Sequence[float]], high: Union[SupportsFloat, np.ndarray, Sequence[float]],
                 shape: Optional[Sequence[int]] = None, dtype: Any = ...,
                 seed: Optional[Union[int, np.random.Generator]] = None) -> None: ...
    @staticmethod
    def from_gym(space: gym_space.Box) -> Box:
        """Build the package's space from a gymnasium space of the same kind.

        The new space has the same defining parameters; the source's random generator is not
        carried over.

        Args:
            gym_space: A gymnasium space of this kind.

        Returns:
            A new space of this kind.
        """
    def sample(self, mask: Optional[Any] = None) -> np.ndarray:  # type: ignore[override]
        """Draw one random sample from the space.

        Args:
            mask: Accepted for compatibility with gymnasium's signature and not applied.

        Returns:
            A plain sample of the space.
        """
    def reshape(self, sensors: Any) -> np.ndarray:
        """Bring a raw value to the space's form.

        Args:
            sensors: Anything numpy can turn into an array of the space's size.

        Returns:
            A numpy array of the space's shape and dtype.
        """
    def flatten(self) -> Box:
        """The space of flat samples: a one-axis ``Box`` with the same bounds and dtype.

        A space of shape (1,) is already flat and is returned itself; any other
        shape becomes (n,), n being the element count.

        Returns:
            A ``Box`` with one axis.
        """
    def unflatten_sample(self, flat_sample: Any) -> np.ndarray:
        """Bring a flat sample back to the space's shape (the inverse of ``flatten_sample``).

        Args:
            flat_sample: A one-dimensional array (or anything numpy reads as
                one).

        Returns:
            A numpy array of the space's shape.
        """
    def flatten_sample(self, sample: Any) -> np.ndarray:
        """The sample as a one-dimensional array, elements in row-major order.

        Args:
            sample: A plain sample of the space.

        Returns:
            A new one-dimensional numpy array.
        """
    def flat_action_size(self) -> int:
        """The number of action entries a policy emits for this space: its element count.

        Returns:
            A plain int.
        """
    def get_action_mask_space(self) -> Box:
        """The space of valid action masks.

        The mask shape is the space's shape with its last dimension doubled.

        Returns:
            An int8 ``Box`` of the mask shape.

        Raises:
            IndexError: If the space's shape is empty.
        """
    def get_no_action_mask(self) -> np.ndarray:
        """The action mask that allows every action.

        Returns:
            int8 ones of the space's shape with its last dimension doubled.

        Raises:
            IndexError: If the space's shape is empty.
        """
    def convert_to_tarvo_space(self, sensors: List[Sensor]) -> DictSpace:
        """The observation space of the one sensor that observes this space.

        Args:
            sensors: A list holding exactly one ``Sensor``.

        Returns:
            A ``Dict`` space mapping the sensor's name to this space.

        Raises:
            TypeError: If ``sensors`` is not a list.
            Exception: If the list does not hold exactly one sensor.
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
    def get_sample_as_tarvo_sensors(self, sample: Any, sensors: List[Sensor]) -> Dict[str, Any]:
        """The sample as the value of the one sensor that observes the space.

        Args:
            sample: A plain sample of the space.
            sensors: A list holding exactly one ``Sensor``.

        Returns:
            A dict mapping the sensor's name to the sample.

        Raises:
            TypeError: If ``sensors`` is not a list.
            Exception: If the list does not hold exactly one sensor.
        """
    def coerce_sample(self, sample: Union[np.ndarray, List[Any]]) -> np.ndarray:
        """Conform the sample to the space"""
    def get_boundaries(self) -> Tuple[np.ndarray, np.ndarray]:
        """Get the boundaries of the space.

        Returns:
            The boundaries of the space as a tuple of (low, high)
        """
    def generate_sensors(self) -> List[Sensor]:
        """One new sensor observing the space, named "box-" and a fresh random identifier.

        Returns:
            A list of one ``Sensor``.
        """
    def fit_mask(self, mask: Any) -> np.ndarray:
        """A mask converted to the space's mask form (never reshaped, padded or cut to fit).

        Args:
            mask: Anything numpy turns into an array.

        Returns:
            The mask as a numpy int8 array.

        Raises:
            ValueError: If its shape is not the space's shape with the last
                dimension doubled.
        """
    def to_json(self) -> Dict[str, Any]:
        """The JSON form of the space.

        Returns:
            A dict with "type" ("Box"), "low" and "high" (nested lists),
            "shape" and "dtype" (the dtype's name); ``from_json`` reads it
            back.
        """
    @staticmethod
    def from_json(json_data: Dict[str, Any]) -> Box:
        """Build a space from its JSON form (what ``to_json`` writes).

        Args:
            json_data: The JSON form, a dict.

        Returns:
            A new space of this kind.
        """
