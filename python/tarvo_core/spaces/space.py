"""Abstract base of the package's space kinds.

A kind derives from `Space` first and from gymnasium's space of the same kind second. `Space`
only declares the shared method set; construction, sampling, seeding, membership, `shape` and
`dtype` stay gymnasium's (the cooperative `__init__` hands every argument on along the MRO).
"""
from abc import ABC, abstractmethod


class Space(ABC):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)

    @staticmethod
    @abstractmethod
    def from_gym(gym_space):
        """The package's space equal to a gymnasium space of the same kind."""

    @staticmethod
    @abstractmethod
    def from_json(json_data):
        """The space described by its JSON form."""

    @abstractmethod
    def to_json(self):
        """The JSON form: a mapping whose "type" names the kind."""

    @abstractmethod
    def reshape(self, sensors):
        """A raw value brought to the form of a sample."""

    @abstractmethod
    def flatten(self):
        """The space of flat samples, a one-axis `Box`."""

    @abstractmethod
    def flatten_sample(self, sample):
        """The sample as a one-dimensional array."""

    @abstractmethod
    def unflatten_sample(self, flat_sample):
        """The sample rebuilt from its flat form."""

    @abstractmethod
    def flat_action_size(self):
        """Number of action entries a policy emits for this space."""

    @abstractmethod
    def get_action_mask_space(self):
        """The space of valid action masks."""

    @abstractmethod
    def get_no_action_mask(self):
        """The mask that allows every action."""

    @abstractmethod
    def convert_to_tarvo_space(self, sensors):
        """A `Dict` from each sensor's name to the (sub)space it observes."""

    @abstractmethod
    def get_sample_as_tarvo_sensors(self, sample, sensors):
        """A mapping from sensor name to the part of the sample that sensor observes."""

    @abstractmethod
    def generate_sensors(self):
        """New sensors observing this space."""

    @abstractmethod
    def unbatch_sample(self, sample):
        """The sample without its leading batch axis."""

    @abstractmethod
    def expand_dims_of_batch(self, sample):
        """The sample with a leading batch axis of length 1."""

    @abstractmethod
    def coerce_sample(self, sample):
        """A raw sample conformed to the space."""
