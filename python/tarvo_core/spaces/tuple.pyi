import typing
from typing import Any, ClassVar, Dict, Iterable, List, Optional, Union

import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core import _kit
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.spaces.box import Box
from tarvo_core.spaces.dict import Dict as DictSpace
from tarvo_core.spaces.space import Space

class Tuple(Space, gym_space.Tuple[Any]):
    """An ordered sequence of subspaces (gymnasium's Tuple with the space method set).

    The constructor takes gymnasium's parameters (``spaces``, ``seed``) and
    hands them on unchanged. Each operation applies the subspaces' operation of
    the same name, position by position, and collects the results in a tuple.

    Example:
        >>> from tarvo_core.spaces import Box, Discrete, Tuple
        >>> space = Tuple([Discrete(2), Box(0.0, 1.0, shape=(2,))])
        >>> space.flat_action_size()
        3
        >>> space.flatten().shape
        (4,)
    """
    _flat_form: ClassVar[typing.Tuple[_kit.function, int]]
    def __init__(self, spaces: Iterable[gym_space.Space[Any]],
                 seed: Optional[Union[int, np.random.Generator]] = None) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.Tuple[Any]) -> Tuple:
        """Build the package's space from a gymnasium space of the same kind.

        Each subspace is converted with the package-level ``convert_to_tarvo_space``, so nested
        gymnasium spaces become the package's spaces too.

        Args:
            gym_space: A gymnasium space of this kind.

        Returns:
            A new space of this kind.
        """
    def sample(self, mask: Optional[Any] = None) -> typing.Tuple[Any, ...]:  # type: ignore[override]
        """Draw one random sample from the space.

        Args:
            mask: Accepted for compatibility with gymnasium's signature and not applied.

        Returns:
            A plain sample of the space.
        """
    def reshape(self, sensors: Any) -> typing.Tuple[Any, ...]:
        """Bring a raw value to a sample: each subspace's ``reshape`` applied to its entry.

        Args:
            sensors: A sequence with one raw value per subspace.

        Returns:
            A tuple of the subspaces' samples (entries beyond the subspaces are
            dropped).
        """
    def flatten(self) -> Box:
        """The space of flat samples: a one-axis float32 ``Box``.

        The subspaces' flat bounds are joined end to end in subspace order.

        Returns:
            A new ``Box``.
        """
    def flatten_sample(self, sample: Any) -> np.ndarray:
        """The sample as a one-dimensional array: the subspaces' flat samples end to end.

        Args:
            sample: A plain sample of the composite.

        Returns:
            A one-dimensional numpy array.
        """
    def unflatten_sample(self, flat_sample: Any) -> typing.Tuple[Any, ...]:
        """Split a flat sample into the subspaces' samples (the inverse of ``flatten_sample``).

        Args:
            flat_sample: A one-dimensional array, the subspaces' flat samples end
                to end.

        Returns:
            A tuple with one sample per subspace.
        """
    def flat_action_size(self) -> int:
        """The number of action entries a policy emits for this space: the subspaces' sum.

        Returns:
            A plain int.
        """
    def get_action_mask_space(self) -> Tuple:
        """The space of valid action masks.

        Returns:
            A ``Tuple`` of the subspaces' mask spaces.
        """
    def get_no_action_mask(self) -> typing.Tuple[Any, ...]:
        """The action mask that allows every action.

        Returns:
            A tuple of the subspaces' masks, never combined into one array.
        """
    def fit_mask(self, mask: Union[typing.Tuple[Any, ...], List[Any]]) -> typing.Tuple[Any, ...]:
        """A mask converted to the space's mask form, each subspace's ``fit_mask`` on its entry.

        Args:
            mask: A tuple or list with one mask per subspace.

        Returns:
            A tuple of the subspaces' masks.

        Raises:
            ValueError: If ``mask`` is neither a tuple nor a list, or a subspace
                refuses its entry.
        """
    def convert_to_tarvo_space(self, sensors: List[Sensor]) -> DictSpace:
        """The observation space of one sensor per subspace: sensor i observes subspace i.

        Args:
            sensors: A list of ``Sensor``, one per subspace.

        Returns:
            A ``Dict`` space mapping sensor i's name to subspace i.

        Raises:
            TypeError: If ``sensors`` is not a list.
            Exception: If the number of sensors is not the number of subspaces.
        """
    def has_only_discrete_subspaces(self) -> bool:
        """Whether every subspace is discrete.

        Returns:
            False as soon as a subspace is a ``Box`` or a nested composite whose own answer is
            False; True otherwise.
        """
    def get_sample_as_tarvo_sensors(self, sample: typing.Tuple[Any, ...],
                                    sensors: List[Sensor]) -> Dict[str, Any]:
        """The sample as one value per sensor: sensor i observes entry i.

        Args:
            sample: A plain sample (exactly a tuple).
            sensors: A list of ``Sensor``.

        Returns:
            A dict mapping sensor i's name to entry i of the sample.

        Raises:
            TypeError: If ``sample`` is not a tuple or ``sensors`` is not a list.
        """
    def apply_fn_to_sample(self, sample: Any, fn_name: str) -> typing.Tuple[Any, ...]:
        """Apply each subspace's operation ``fn_name`` to that subspace's entry of the sample.

        Args:
            sample: A sample of the composite.
            fn_name: The name of a space operation taking one sample, such as "coerce_sample".

        Returns:
            The results collected in the composite's form.
        """
    def unbatch_sample(self, sample: Any) -> typing.Tuple[Any, ...]:
        """Remove the leading batch axis from each subspace's entry of a batched sample.

        Args:
            sample: A batched sample of the composite.

        Returns:
            The plain sample, in the composite's form.
        """
    def expand_dims_of_batch(self, sample: Any) -> typing.Tuple[Any, ...]:
        """Add a leading batch axis of length 1 to each subspace's entry of a sample.

        Args:
            sample: A plain sample of the composite.

        Returns:
            The batched sample, in the composite's form.
        """
    def coerce_sample(self, sample: Any) -> typing.Tuple[Any, ...]:
        """Conform the sample to the space"""
    def generate_sensors(self) -> List[Sensor]:
        """New sensors that observe this space's subspaces, with generated names.

        Each subspace's sensors are renamed with the composite's prefix for their position or key
        in front of the subspace's own name, outer composites first.

        Returns:
            A list of ``Sensor``, subspace by subspace.
        """
    def to_json(self) -> Dict[str, Any]:
        """The JSON form of the space.

        Returns:
            A dict with "type" ("Tuple"), "spaces" (the subspaces' JSON forms)
            and "order" (their positions); ``from_json`` reads it back.
        """
    @staticmethod
    def from_json(json_data: Dict[str, Any]) -> Tuple:
        """Build a space from its JSON form (what ``to_json`` writes).

        Args:
            json_data: The JSON form (exactly a dict).

        Returns:
            A new space of this kind.

        Raises:
            TypeError: If ``json_data`` is not a dict.
        """
