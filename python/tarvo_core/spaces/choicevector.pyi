from typing import Any, ClassVar, Dict, List, Optional, Tuple, Union

import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core import _kit
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.spaces.box import Box
from tarvo_core.spaces.dict import Dict as DictSpace
from tarvo_core.spaces.discrete import Discrete
from tarvo_core.spaces.space import Space
from tarvo_core.spaces.tuple import Tuple as TupleSpace

class MultiDiscrete(Space, gym_space.MultiDiscrete):
    """Several independent discrete choices (gymnasium's MultiDiscrete, with the method set).

    The constructor takes gymnasium's parameters (``nvec``, ``dtype``, ``seed``,
    ``start``) and hands them on unchanged. Indexing gives the ``Discrete`` of
    one component; flat samples are the components' one-hot vectors end to end.

    Example:
        >>> from tarvo_core.spaces import MultiDiscrete
        >>> space = MultiDiscrete([2, 3])
        >>> space[1]
        Discrete(3)
        >>> space.flatten_sample([1, 0])
        array([0., 1., 1., 0., 0.])
    """
    _flat_form: ClassVar[Tuple[_kit.function, int]]
    def __init__(self, nvec: Union[np.ndarray, List[int]], dtype: Any = ...,
                 seed: Optional[Union[int, np.random.Generator]] = None,
                 start: Optional[Union[np.ndarray, List[int]]] = None) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.MultiDiscrete) -> MultiDiscrete:
        """Build the package's space from a gymnasium space of the same kind.

        The new space has the same defining parameters; the source's random generator is not
        carried over.

        Args:
            gym_space: A gymnasium space of this kind.

        Returns:
            A new space of this kind.
        """
    @staticmethod
    def from_json(json_data: Dict[str, Any]) -> MultiDiscrete:
        """Build a space from its JSON form (what ``to_json`` writes).

        Args:
            json_data: The JSON form, a dict.

        Returns:
            A new space of this kind.
        """
    def to_json(self) -> Dict[str, Any]:
        """The JSON form of the space.

        Returns:
            A dict with "type" ("MultiDiscrete") and "nvec" (a nested list);
            ``from_json`` reads it back.
        """
    def reshape(self, sample: Any) -> np.ndarray:
        """Bring a raw value to the shape of the space's samples.

        Args:
            sample: Anything numpy turns into an array of the right size.

        Returns:
            A numpy array of the samples' shape.
        """
    def __getitem__(self, index: int) -> Discrete: ...  # type: ignore[override]
    def flatten(self) -> Box:
        """The space of flat samples: an int8 ``Box`` between 0 and 1.

        It has one entry per choice of every component (the one-hot pieces end
        to end).

        Returns:
            A one-axis ``Box`` of ``nvec.sum()`` entries.
        """
    def flatten_sample(self, sample: Any) -> np.ndarray:
        """The sample as one-hot pieces, one per component in row-major order, end to end.

        Args:
            sample: A plain sample (an array of choices).

        Returns:
            A one-dimensional float array of ``nvec.sum()`` entries.

        Raises:
            IndexError: If a choice is out of its component's range.
        """
    def unflatten_sample(self, sample: Any) -> np.ndarray:
        """The choices a flat sample encodes (the inverse of ``flatten_sample``).

        Each component's choice is the position of the largest entry of its piece
        (the first one on ties).

        Args:
            sample: A one-dimensional array of ``nvec.sum()`` entries.

        Returns:
            An int64 array of the shape of ``nvec``.

        Raises:
            ValueError: If the array is too short for a component's piece.
        """
    def flat_action_size(self) -> int:
        """The number of action entries a policy emits for this space: one per component.

        Returns:
            A plain int.
        """
    def get_action_mask_space(self) -> Union[Box, TupleSpace]:
        """The space of valid action masks.

        Returns:
            For a single component, that ``Discrete``'s mask space; otherwise a
            ``Tuple`` of the components' mask spaces.
        """
    def get_no_action_mask(self) -> Union[np.ndarray, Tuple[np.ndarray, ...]]:
        """The action mask that allows every action.

        Returns:
            For a single component, int8 ones of its choice count; otherwise a
            tuple of such arrays, one per component.
        """
    def fit_mask(self, mask: Any) -> Tuple[np.ndarray, ...]:
        """A mask converted to the space's mask form: one int8 array per component.

        Args:
            mask: A tuple of per-component masks, or one array holding the
                components' masks end to end.

        Returns:
            A tuple of int8 numpy arrays.
        """
    def get_boundaries(self) -> Tuple[np.ndarray, np.ndarray]:
        """The bounds of the space's flat (one-hot) form.

        Returns:
            A tuple (low, high) of int8 arrays of ``nvec.sum()`` entries: zeros
            and ones.
        """
    def coerce_sample(self, sample: Union[np.ndarray, List[Any]]) -> np.ndarray:
        """Conform the sample to the space.

        Args:
            sample: A numpy array or a list of choices.

        Returns:
            The sample as an int8 numpy array (fractions truncated toward zero).

        Raises:
            ValueError: If the sample is neither an array nor a list, or a value
                does not fit int8.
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
        """The sample as one value per sensor: sensor i observes the choice of component i.

        Args:
            sample: A plain sample (an array of choices).
            sensors: A list of ``Sensor``, one per component.

        Returns:
            A dict mapping each sensor's name to its choice, as an int.

        Raises:
            TypeError: If ``sensors`` is not a list.
        """
    def generate_sensors(self) -> List[Sensor]:
        """One new sensor per component, named "multi-discrete-" and a fresh random identifier.

        Returns:
            A list of ``Sensor``.
        """
    def convert_to_tarvo_space(self, sensors: List[Sensor]) -> DictSpace:
        """The observation space of one sensor per component.

        Args:
            sensors: A list of ``Sensor``, one per component.

        Returns:
            A ``Dict`` space mapping sensor i's name to the ``Discrete`` of
            component i.

        Raises:
            TypeError: If ``sensors`` is not a list.
            Exception: If the number of sensors is not the number of components.
        """
