from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from tarvo_core.schemas.rootlayout import BaseSchema

class RunningMeanStd:
    """Running per-coordinate mean and population variance with one shared count.

    Batches are merged with the parallel combination of moments, in single precision. The state is kept in its serialisable form (numbers and lists), in the attributes `mean`, `var` and `epsilon` (the running count).

    Args:
        mean (float | list, optional): the starting mean; zeros of `shape` when not given.
        var (float | list, optional): the starting variance; ones of `shape` when not given.
        epsilon (float): the starting count. Defaults to 1e-4.
        shape (tuple): the shape of one observation. Defaults to () (a single number).

    Raises:
        TypeError: when `shape` is not a tuple.
    """
    mean: Any
    var: Any
    epsilon: float
    def __init__(self, mean: Any = None, var: Any = None, epsilon: float = 1e-4,
                 shape: Tuple[int, ...] = ()) -> None: ...
    @property
    def np_mean(self) -> np.ndarray:
        """The running mean as a new single-precision numpy array.

        Built afresh from `mean` at every read (an array of the empty shape when `mean` is one number); changing the array changes nothing.
        """
    @property
    def np_var(self) -> np.ndarray:
        """The running population variance as a new single-precision numpy array.

        Built afresh from `var` at every read, like `np_mean`.
        """
    def update_from_moments(self, batch_mean: np.ndarray, batch_var: np.ndarray,
                            batch_count: int) -> None:
        """Merge one batch's mean, population variance and row count into the statistics.

        Args:
            batch_mean: the batch's mean per coordinate.
            batch_var: the batch's population variance per coordinate.
            batch_count: the number of rows in the batch.

        Raises:
            ValueError: when the total count would be zero.
        """
    def to_json(self, *, indent: int = 2) -> Dict[str, Any]:
        """The statistics' record in its mapping form.

        Args:
            indent (int): accepted for the JSON text form; the mapping form does not use it. Defaults to 2.

        Returns:
            dict: "mean", "var" and "epsilon"; `from_json` reads it back.
        """
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> "RunningMeanStd":
        """Running statistics rebuilt from their record.

        Args:
            data: the record as JSON text or as a mapping with the keys "mean", "var" and "epsilon" (the form `to_json` writes).

        Returns:
            RunningMeanStd: a new statistics object.

        Raises:
            pydantic.ValidationError: when the record is incomplete or malformed.
            TypeError: when `data` is neither text nor a mapping.
        """

class RunningMeanStdSchema(BaseSchema):
    """Record of running statistics."""
    mean: Union[float, List[float]]
    var: Union[float, List[float]]
    epsilon: float
    @classmethod
    def from_running_mean_std(cls, running_mean_std: RunningMeanStd) -> "RunningMeanStdSchema":
        """The record of a statistics object.

        Args:
            running_mean_std: the `RunningMeanStd` to describe; its `mean`, `var` and `epsilon` are read as they are.

        Returns:
            RunningMeanStdSchema: a new record.
        """
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> RunningMeanStd:  # type: ignore[override]
        """Running statistics rebuilt from JSON text or a mapping."""

class NormalizeSensor:
    """Centres observations and scales them to unit variance with running statistics.

    Every observation it normalises is merged into its `RunningMeanStd` (the attribute `obs_rms`) first.

    Args:
        sample (numpy.ndarray, optional): an observation whose shape the statistics take.
        epsilon (float): added to the variance under the square root. Defaults to 1e-8.
        obs_rms (RunningMeanStd, optional): statistics to start from.

    Raises:
        ValueError: when neither `sample` nor `obs_rms` is given.

    Example:
        >>> import numpy as np
        >>> normalizer = NormalizeSensor(sample=np.zeros(2))
        >>> normalizer.normalize(np.array([1.0, 2.0])).shape
        (1, 2)
    """
    epsilon: float
    obs_rms: RunningMeanStd
    def __init__(self, *, sample: Optional[np.ndarray] = None, epsilon: float = 1e-8,
                 obs_rms: Optional[RunningMeanStd] = None) -> None: ...
    def normalize(self, obs: Any) -> np.ndarray:
        """Merge `obs` into the statistics, then return it rescaled: (obs - mean) / sqrt(var + epsilon).

        Args:
            obs (array-like): one observation, or a batch of observations of the statistics' shape.

        Returns:
            numpy.ndarray: the rescaled rows, single precision (one observation comes back as a batch of one row).
        """
    def unnormalize(self, obs: Any) -> np.ndarray:
        """Map rescaled values back: obs * sqrt(var + epsilon) + mean. The statistics do not change.

        Args:
            obs (array-like): rescaled values.

        Returns:
            numpy.ndarray: the values in the original scale, single precision.
        """
    def to_json(self) -> Dict[str, Any]:
        """The normaliser's record in its mapping form.

        Returns:
            dict: "epsilon" and "obs_rms" (the statistics' record); `from_json` reads it back.
        """
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> "NormalizeSensor":
        """A normaliser rebuilt from its record.

        Args:
            data: the record as JSON text or as a mapping with the keys "epsilon" and "obs_rms" (the form `to_json` writes).

        Returns:
            NormalizeSensor: a new normaliser holding the recorded statistics.

        Raises:
            pydantic.ValidationError: when the record is incomplete or malformed.
            TypeError: when `data` is neither text nor a mapping.
        """

class NormalizeSensorSchema(BaseSchema):
    """Record of a sensor normaliser."""
    epsilon: float
    obs_rms: RunningMeanStdSchema
    @classmethod
    def from_scalerprobe(cls, scalerprobe: NormalizeSensor) -> "NormalizeSensorSchema":
        """The record of a normaliser.

        Args:
            scalerprobe: the `NormalizeSensor` to describe; its `epsilon` and running statistics are recorded.

        Returns:
            NormalizeSensorSchema: a new record embedding the statistics' record under `obs_rms`.
        """
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> NormalizeSensor:  # type: ignore[override]
        """A normaliser rebuilt from JSON text or a mapping."""
