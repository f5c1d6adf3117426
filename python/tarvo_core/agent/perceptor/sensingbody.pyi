from abc import ABC, abstractmethod
from typing import Any, Dict, Mapping

class PerceptorImpl(ABC):
    """@public

    The interface a perceptor implements: computes further named values from an
    observation, which are added to the agent's sensor values.
    """
    def __init__(self) -> None:
        """@public

        Create the perceptor.
        """
    @abstractmethod
    async def compute(self, obs_spec: Any, obs: Any) -> Mapping[str, Any]:
        """@public

        The new values computed from the observation `obs` (described by
        `obs_spec`), as a mapping from their names to the values. Abstract; a coroutine.

        Args:
            obs_spec: the description (space) of the observation.
            obs: the observation.

        Returns:
            dict: the new values by name, added to the agent's sensor values.

        Raises:
            NotImplementedError: when the base implementation is awaited.
        """
    @abstractmethod
    def filtered_sensor_space(self) -> Any:
        """@public

        The part of the sensor space that the perceptor needs. Abstract.

        Returns:
            list[str]: sensor names.

        Raises:
            NotImplementedError: when the base implementation is called.
        """
    def _get_name(self) -> Any: ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Dict[str, Any]) -> None: ...
