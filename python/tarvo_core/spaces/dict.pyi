import typing
from typing import Any, ClassVar, List, Mapping, Optional, Tuple, Union

import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core import _kit
from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.spaces.box import Box
from tarvo_core.spaces.space import Space

class Dict(Space, gym_space.Dict):
    """Named subspaces kept in insertion order (gymnasium's Dict with the space method set).

    The constructor takes gymnasium's parameters (``spaces``, ``seed`` and
    subspaces as keywords); unlike gymnasium's, it keeps the order of the given
    mapping instead of sorting the keys. Each operation applies the subspaces'
    operation of the same name, key by key, and collects the results in a dict.

    Example:
        >>> from tarvo_core.spaces import Box, Dict, Discrete
        >>> space = Dict({"speed": Box(0.0, 1.0, shape=(1,)), "gear": Discrete(3)})
        >>> list(space.keys())
        ['speed', 'gear']
        >>> space.flat_action_size()
        2
    """
    _flat_form: ClassVar[Tuple[_kit.function, int]]
    def __init__(self, spaces: Optional[Union[Mapping[str, gym_space.Space[Any]],
                                              typing.Sequence[Tuple[str, gym_space.Space[Any]]]]] = None,
                 seed: Optional[Union[typing.Dict[str, Any], int, np.random.Generator]] = None,
                 **kwargs: Any) -> None: ...
    @staticmethod
    def from_gym(gym_space: gym_space.Dict) -> Dict:
        """Build the package's space from a gymnasium space of the same kind.

        Each subspace is converted with the package-level ``convert_to_tarvo_space``, so nested
        gymnasium spaces become the package's spaces too.

        Args:
            gym_space: A gymnasium space of this kind.

        Returns:
            A new space of this kind.
        """
    def sample(self, mask: Optional[Any] = None) -> typing.Dict[str, Any]:  # type: ignore[override]
        """Draw one random sample from the space.

        Args:
            mask: Accepted for compatibility with gymnasium's signature and not applied.

        Returns:
            A plain sample of the space.
        """
    def reshape(self, sensors: Any) -> typing.Dict[str, Any]:
        """Bring a raw value to a sample: each subspace's ``reshape`` applied to its entry.

        Args:
            sensors: A mapping with one raw value per key.

        Returns:
            A dict of the subspaces' samples by key.
        """
    def flatten(self) -> Box:
        """The space of flat samples: a one-axis float32 ``Box``.

        The subspaces' flat bounds are joined end to end in subspace order.

        Returns:
            A new ``Box``.
        """
    def flatten_sample(self, sample: typing.Dict[str, Any]) -> np.ndarray:
        """The sample as a one-dimensional array: the subspaces' flat samples end to end.

        Args:
            sample: A plain sample of the composite.

        Returns:
            A one-dimensional numpy array.
        """
    def unflatten_sample(self, flat_sample: Any) -> typing.Dict[str, Any]:
        """Split a flat sample into the subspaces' samples (the inverse of ``flatten_sample``).

        Args:
            flat_sample: A one-dimensional array, the subspaces' flat samples end
                to end in key order.

        Returns:
            A dict with one sample per key.
        """
    def flat_action_size(self) -> int:
        """The number of action entries a policy emits for this space: the subspaces' sum.

        Returns:
            A plain int.
        """
    def get_action_mask_space(self) -> Dict:
        """The space of valid action masks.

        Returns:
            A ``Dict`` of the subspaces' mask spaces, by key.
        """
    def get_no_action_mask(self) -> typing.Dict[str, Any]:
        """The action mask that allows every action.

        Returns:
            A dict of the subspaces' masks by key, never combined into one
            array.
        """
    def convert_to_tarvo_space(self, sensors: List[Sensor]) -> Dict:
        """The observation space of the given sensors: each observes the subspace under its name.

        Args:
            sensors: A list of ``Sensor``, one per subspace, named after the
                keys.

        Returns:
            A new ``Dict`` space mapping each sensor's name to the subspace of
            that key.

        Raises:
            TypeError: If ``sensors`` is not a list.
            Exception: If the number of sensors is not the number of subspaces.
            KeyError: If a sensor's name is not a key of the space.
        """
    def has_only_discrete_subspaces(self) -> bool:
        """Whether every subspace is discrete.

        Returns:
            False as soon as a subspace is a ``Box`` or a nested composite whose own answer is
            False; True otherwise.
        """
    def get_sample_as_tarvo_sensors(self, sample: typing.Dict[str, Any],
                                    sensors: List[Sensor]) -> typing.Dict[str, Any]:
        """The sample as one value per sensor: each sensor observes the entry under its name.

        Args:
            sample: A plain sample (exactly a dict).
            sensors: A list of ``Sensor``.

        Returns:
            A dict mapping each sensor's name to the sample's entry of that key.

        Raises:
            TypeError: If ``sample`` is not a dict or ``sensors`` is not a list.
            KeyError: If a sensor's name is not a key of the sample.
        """
    def apply_fn_to_sample(self, sample: typing.Dict[str, Any], fn_name: str) -> typing.Dict[str, Any]:
        """Apply each subspace's operation ``fn_name`` to that subspace's entry of the sample.

        Args:
            sample: A sample of the composite.
            fn_name: The name of a space operation taking one sample, such as "coerce_sample".

        Returns:
            The results collected in the composite's form.
        """
    def unbatch_sample(self, sample: typing.Dict[str, Any]) -> typing.Dict[str, Any]:
        """Remove the leading batch axis from each subspace's entry of a batched sample.

        Args:
            sample: A batched sample of the composite.

        Returns:
            The plain sample, in the composite's form.
        """
    def expand_dims_of_batch(self, sample: typing.Dict[str, Any]) -> typing.Dict[str, Any]:
        """Add a leading batch axis of length 1 to each subspace's entry of a sample.

        Args:
            sample: A plain sample of the composite.

        Returns:
            The batched sample, in the composite's form.
        """
    def coerce_sample(self, sample: typing.Dict[str, Any]) -> typing.Dict[str, Any]:
        """Conform the sample to the space"""
    def generate_sensors(self) -> List[Sensor]:
        """New sensors that observe this space's subspaces, with generated names.

        Each subspace's sensors are renamed with the composite's prefix for their position or key
        in front of the subspace's own name, outer composites first.

        Returns:
            A list of ``Sensor``, subspace by subspace.
        """
    def to_json(self) -> typing.Dict[str, Any]:
        """The JSON form of the space.

        Returns:
            A dict with "type" ("Dict"), "spaces" (the subspaces' JSON forms by
            key) and "order" (the keys in order); ``from_json`` reads it back.
        """
    @staticmethod
    def from_json(json_data: typing.Dict[str, Any]) -> Dict:
        """Build a space from its JSON form (what ``to_json`` writes).

        Args:
            json_data: The JSON form (exactly a dict).

        Returns:
            A new space of this kind.

        Raises:
            TypeError: If ``json_data`` is not a dict.
        """
