from typing import Any, Callable, Dict, Optional, Union

import numpy as np

from tarvo_core.agent.sensors.scalerprobe import NormalizeSensor, NormalizeSensorSchema
from tarvo_core.schemas.rootlayout import BaseSchema

def generate_random_sensor_name() -> str:
    """A fresh random version-4 UUID in its canonical text form."""

class Sensor:
    """A named value read out of an observation by a mapping lambda, optionally normalised.

    The mapping picks the value out of an observation: dictionaries reach it as attribute dictionaries, so `lambda obs: obs.arm.angle` reads obs["arm"]["angle"]; tuples, arrays and other objects reach it as they are.

    Args:
        sensor_name (str, optional): the sensor's name; None when not given.
        description (str): a free description. Defaults to "".
        sensor_mapping (str | callable, optional): the mapping, as the source text of one lambda expression or as a lambda (whose source is kept for the record). Text is checked to be a single lambda before it is evaluated. A callable is kept only when its lambda's source can be read back from its file; otherwise it is dropped and the sensor has no mapping (`has_lambda()` is False): a function made with `def`, a built-in, a lambda typed at the interactive prompt, under `python -c` or in `eval`, one whose file has changed or gone since it was imported.
        normalize (bool): rescale sensed values with a running normaliser (`normalize_sample`). Defaults to False.
        normalizer (NormalizeSensor, optional): the normaliser to use; made from the first sample when not given.
        schema: accepted for the mapping's evaluation scope; not stored.

    Raises:
        TypeError: when `sensor_name` or `description` is not a str.
        ValueError: when the mapping text is not a single lambda expression.

    Example:
        >>> speed = Sensor("speed", "how fast", "lambda obs: obs.velocity")
        >>> speed.sense({"velocity": 3.5})
        3.5
    """
    id: str
    name: Optional[str]
    description: str
    lambda_str: Optional[str]
    lambda_callable: Optional[Callable[[Any], Any]]
    normalize: bool
    normalizer: Optional[NormalizeSensor]
    def __init__(self, sensor_name: Optional[str] = None, description: str = "",
                 sensor_mapping: Union[str, Callable[[Any], Any], None] = None,
                 normalize: Any = False, normalizer: Optional[NormalizeSensor] = None,
                 schema: Optional["SensorSchema"] = None) -> None: ...
    def has_lambda(self) -> bool:
        """Whether the sensor has a mapping, so that `sense` can read a value.

        Returns:
            bool
        """
    def sense(self, sensors: Any) -> Any:
        """The mapping's value for one observation.

        Args:
            sensors: the observation: a dictionary or ordered dictionary (read as an attribute dictionary), a tuple, an array or any object the mapping takes.

        Returns:
            The value the mapping returns.

        Raises:
            RuntimeError: when the sensor has no mapping, or the mapping returns None.
        """
    def normalize_sample(self, data: np.ndarray) -> Any:
        """`data` rescaled by the running normaliser when normalising is on; otherwise `data` unchanged.

        The first call makes the normaliser from `data` when the sensor has none; each call merges `data` into its statistics.

        Args:
            data: a value or an array of values.

        Returns:
            A single-precision numpy array when normalising, else `data` itself.
        """
    def should_normalize(self) -> bool:
        """Whether values read by this sensor are to be normalised.

        Returns:
            The sensor's `normalize` attribute, as stored (normally a bool).
        """
    def to_json(self) -> Dict[str, Any]:
        """The sensor's record in its mapping form.

        Returns:
            dict: "name", "description", "lambda_str", "normalize" and "normalizer" (the normaliser's record, or None); `from_json` reads it back.
        """
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> "Sensor":
        """A sensor rebuilt from its record.

        Args:
            data (str | dict): the record as JSON text or as a mapping (the form `to_json` writes).

        Returns:
            Sensor: a new sensor (with a new id).

        Raises:
            pydantic.ValidationError: when the record is incomplete or malformed.
            ValueError: when the recorded mapping text is not a single lambda expression.
        """
    @staticmethod
    def _extract_lambda_src(fn: Callable[..., Any]) -> Optional[str]:
        """Source text of the lambda that `fn` is, or None.

        The text is read from the lambda's file, in its canonical form ("lambda s: s['speed']"), wherever the lambda sits in its statement.

        Args:
            fn: a callable.

        Returns:
            str | None: None for a callable that is no lambda or whose source cannot be read (see `Sensor`).
        """

class SensorSchema(BaseSchema):
    """Data schema for sensor configuration/state.

    JSON is handled here (schema layer), keeping the domain free of serialization.
    """
    name: str
    description: str
    lambda_str: Optional[str]
    normalize: bool
    normalizer: Optional[NormalizeSensorSchema]
    @classmethod
    def from_sensor(cls, sensor: Sensor) -> "SensorSchema":
        """The record of a sensor."""
    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> Sensor:  # type: ignore[override]
        """A sensor (not a record) from JSON text or a mapping."""
