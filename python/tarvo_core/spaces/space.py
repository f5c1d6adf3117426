"""Abstract base of the package's space kinds.

A kind derives from `Space` first and from gymnasium's space of the same kind second. `Space`
only declares the shared method set; construction, sampling, seeding, membership, `shape` and
`dtype` stay gymnasium's (the cooperative `__init__` hands every argument on along the MRO).
"""
from abc import ABC, abstractmethod
from typing import Any, Dict, List


class Space(ABC):
    """The abstract base of the package's space kinds (Box, Discrete, MultiDiscrete,
    MultiBinary, Dict, Tuple, Sequence): the method set that each kind implements besides what
    its gymnasium space gives it.

    A kind derives from Space first and from gymnasium's space of the same kind second; the
    constructor hands every argument on along the MRO.

    Example:
        >>> from gymnasium.spaces import Box as GymBox
        >>> from tarvo_core.spaces import Box
        >>> issubclass(Box, Space), issubclass(Box, GymBox)
        (True, True)
    """
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)

    @staticmethod
    @abstractmethod
    def from_gym(gym_space: Any) -> "Space":
        """The package's space equal to a gymnasium space of the same kind."""

    @staticmethod
    @abstractmethod
    def from_json(json_data: Dict[str, Any]) -> "Space":
        """The space described by its JSON form."""

    @abstractmethod
    def to_json(self) -> Dict[str, Any]:
        """The JSON form: a mapping whose "type" names the kind."""

    @abstractmethod
    def reshape(self, sensors: Any) -> Any:
        """A raw value brought to the form of a sample."""

    @abstractmethod
    def flatten(self) -> "Space":
        """The space of flat samples, a one-axis `Box`."""

    @abstractmethod
    def flatten_sample(self, sample: Any) -> Any:
        """The sample as a one-dimensional array."""

    @abstractmethod
    def unflatten_sample(self, flat_sample: Any) -> Any:
        """The sample rebuilt from its flat form."""

    @abstractmethod
    def flat_action_size(self) -> int:
        """Number of action entries a policy emits for this space."""

    @abstractmethod
    def get_action_mask_space(self) -> Any:
        """The space of valid action masks."""

    @abstractmethod
    def get_no_action_mask(self) -> Any:
        """The mask that allows every action."""

    @abstractmethod
    def convert_to_tarvo_space(self, sensors: Any) -> Any:
        """A `Dict` from each sensor's name to the (sub)space it observes."""

    @abstractmethod
    def get_sample_as_tarvo_sensors(self, sample: Any, sensors: Any) -> Dict[str, Any]:
        """A mapping from sensor name to the part of the sample that sensor observes."""

    @abstractmethod
    def generate_sensors(self) -> List[Any]:
        """New sensors observing this space."""

    @abstractmethod
    def unbatch_sample(self, sample: Any) -> Any:
        """The sample without its leading batch axis."""

    @abstractmethod
    def expand_dims_of_batch(self, sample: Any) -> Any:
        """The sample with a leading batch axis of length 1."""

    @abstractmethod
    def coerce_sample(self, sample: Any) -> Any:
        """A raw sample conformed to the space."""
