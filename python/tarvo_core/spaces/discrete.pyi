from typing import Any, ClassVar, Dict, List, Optional, Tuple, Union

import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core import _kit
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.spaces.box import Box
from tarvo_core.spaces.dict import Dict as DictSpace
from tarvo_core.spaces.space import Space

class Discrete(Space, gym_space.Discrete):
    """One choice out of n (gymnasium's Discrete with the space method set).

    The constructor takes gymnasium's parameters (``n``, ``seed``, ``start``)
    and hands them on unchanged. Flat samples are one-hot vectors of n entries.

    Example:
        >>> from tarvo_core.spaces import Discrete
        >>> space = Discrete(3)
        >>> space.flatten_sample(2)
        array([0., 0., 1.], dtype=float32)
        >>> space.unflatten_sample(space.flatten_sample(2))
        2
    """
    _flat_form: ClassVar[Tuple[_kit.function, int]]
    def __init__(self, n: Union[int, np.integer[Any]], seed: Optional[Union[int, np.random.Generator]] = None,
                 start: Union[int, np.integer[Any]] = 0, dtype: Any = ...) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.Discrete) -> Discrete:
        """Build the package's space from a gymnasium space of the same kind.

        The new space has the same defining parameters; the source's random generator is not
        carried over.

        Args:
            gym_space: A gymnasium space of this kind.

        Returns:
            A new space of this kind.
        """
    def reshape(self, sensors: Any) -> int:
        """Bring a raw value to a sample: the single value it holds, as an int.

        Args:
            sensors: A number, or an array or list holding exactly one.

        Returns:
            A plain int.
        """
    def flatten(self) -> Box:
        """The space of flat samples: an int8 ``Box`` between 0 and 1 with one entry per choice.

        Returns:
            A one-axis ``Box`` of ``n`` entries.
        """
    def flatten_sample(self, sample: Any) -> np.ndarray:
        """The sample as a one-hot vector of ``n`` entries.

        Args:
            sample: A choice, 0 to n - 1.

        Returns:
            A float32 numpy array of ``n`` entries, 1 at the sample's position
            and 0 elsewhere.

        Raises:
            IndexError: If the choice is out of range.
        """
    def unflatten_sample(self, sample: Any) -> int:
        """The choice a one-hot vector encodes (the inverse of ``flatten_sample``).

        Args:
            sample: A one-dimensional array.

        Returns:
            The first position holding exactly 1, as an int.

        Raises:
            IndexError: If no entry is 1.
        """
    def flat_action_size(self) -> int:
        """The number of action entries a policy emits for this space: always 1.

        Returns:
            1.
        """
    def get_action_mask_space(self) -> Box:
        """The space of valid action masks: an int8 0/1 ``Box`` with one entry per choice.

        Returns:
            A one-axis ``Box`` of ``n`` entries.
        """
    def get_no_action_mask(self) -> np.ndarray:
        """The action mask that allows every choice.

        Returns:
            int8 ones, one per choice.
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
    def get_sample_as_tarvo_sensors(self, sample: Any, sensors: List[Sensor]) -> Dict[str, int]:
        """The sample as the value of the one sensor that observes the space.

        Args:
            sample: A choice (an int, or an array holding one).
            sensors: A list holding exactly one ``Sensor``.

        Returns:
            A dict mapping the sensor's name to the choice, as an int.

        Raises:
            TypeError: If ``sensors`` is not a list.
            Exception: If the list does not hold exactly one sensor.
        """
    def generate_sensors(self) -> List[Sensor]:
        """One new sensor observing the space, named "discrete-" and a fresh random identifier.

        Returns:
            A list of one ``Sensor``.
        """
    def coerce_sample(self, sample: Any) -> np.ndarray:
        """Conform the sample to the space"""
    def get_boundaries(self) -> Tuple[np.ndarray, np.ndarray]:
        """The bounds of the space's flat (one-hot) form.

        Returns:
            A tuple (low, high) of int8 arrays of ``n`` entries: zeros and
            ones.
        """
    def fit_mask(self, mask: Any) -> np.ndarray:
        """A mask converted to the space's mask form.

        Args:
            mask: Anything numpy turns into an array of ``n`` entries.

        Returns:
            The mask as a one-axis numpy int8 array of ``n`` entries.

        Raises:
            ValueError: If it does not hold ``n`` entries.
        """
    def to_json(self) -> Dict[str, Any]:
        """The JSON form of the space.

        Returns:
            A dict with "type" ("Discrete") and "n"; ``from_json`` reads it
            back.
        """
    @staticmethod
    def from_json(json_data: Dict[str, Any]) -> Discrete:
        """Build a space from its JSON form (what ``to_json`` writes).

        Args:
            json_data: The JSON form (exactly a dict).

        Returns:
            A new space of this kind.

        Raises:
            TypeError: If ``json_data`` is not a dict.
        """
