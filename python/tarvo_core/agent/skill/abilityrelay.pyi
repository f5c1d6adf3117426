from typing import Any, Dict, List

_CONNECT_TIMEOUT: float
_REPLY_TIMEOUT: float
_MAX_REPLY_BYTES: int

def _request_body(method: str, params: list) -> bytes: ...
def _reply_value(reply: bytes) -> Any: ...

class RemoteRPCMixin:
    """Mixin that provides RPC communication logic for skill proxies."""
    url: str
    def __init__(self, url: str) -> None: ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def _rpc(self, method: str, params: list) -> Any:
        """Call `method` of the remote implementation with `params` and return its decoded result (blocking)."""

class RemoteProxySkillTeacher(RemoteRPCMixin):
    """Proxy class for a remote SkillTeacher implementation."""
    def __init__(self, url: str) -> None: ...
    async def compute_reward(self, transformed_sensors: Any, action: Any, sim_reward: Any) -> Any:
        """The remote implementation's reward for an action.

        Awaiting sends one call "compute_reward" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.
            sim_reward: the simulator's reward.

        Returns:
            The remote reward.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def compute_success_criteria(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation's success criteria are met.

        Awaiting sends one call "compute_success_criteria" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def compute_termination(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation ends the episode.

        Awaiting sends one call "compute_termination" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def compute_action_mask(self, transformed_sensors: Any, action: Any) -> Any:
        """The remote implementation's action mask.

        Awaiting sends one call "compute_action_mask" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote mask, or None.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def transform_action(self, transformed_sensors: Any, action: Any) -> Any:
        """The action as the remote implementation adjusts it.

        Awaiting sends one call "transform_action" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the proposed action.

        Returns:
            The remote action.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """The sensors as the remote implementation transforms them.

        Awaiting sends one call "transform_sensors" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            sensors: the raw sensor values.
            action: the current action (sent also to a remote controller).

        Returns:
            The remote transformed sensors.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def filtered_sensor_space(self) -> Any:
        """The sensor names the remote implementation needs.

        Awaiting sends one call "filtered_sensor_space" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Sends an empty params list.

        Returns:
            The remote list of sensor names.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def is_compute_done(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation is done: one remote call of its own.

        Awaiting sends one call "is_compute_done" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """

class RemoteProxySkillController(RemoteRPCMixin):
    """Proxy class for a remote SkillController implementation."""
    def __init__(self, url: str) -> None: ...
    async def compute_action(self, transformed_sensors: Any) -> Any:
        """The action the remote controller computes.

        Awaiting sends one call "compute_action" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.

        Returns:
            The remote action.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def compute_success_criteria(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation's success criteria are met.

        Awaiting sends one call "compute_success_criteria" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def compute_termination(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation ends the episode.

        Awaiting sends one call "compute_termination" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """The sensors as the remote implementation transforms them.

        Awaiting sends one call "transform_sensors" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            sensors: the raw sensor values.
            action: the current action (sent also to a remote controller).

        Returns:
            The remote transformed sensors.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def filtered_sensor_space(self) -> Any:
        """The sensor names the remote implementation needs.

        Awaiting sends one call "filtered_sensor_space" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Sends an empty params list.

        Returns:
            The remote list of sensor names.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """

class RemoteProxySkillSelector(RemoteRPCMixin):
    """Proxy class for a remote SkillSelector implementation."""
    def __init__(self, url: str) -> None: ...
    async def compute_selection(self, transformed_sensors: Any) -> Any:
        """The child skill the remote selector chooses.

        Awaiting sends one call "compute_selection" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.

        Returns:
            The remote selection.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def filtered_sensor_space(self) -> Any:
        """The sensor names the remote implementation needs.

        Awaiting sends one call "filtered_sensor_space" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Sends an empty params list.

        Returns:
            The remote list of sensor names.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """

class RemoteProxySkillCoach(RemoteRPCMixin):
    """Proxy class for a remote SkillCoach implementation."""
    def __init__(self, url: str) -> None: ...
    async def compute_reward(self, transformed_sensors: Any, action: Any, sim_reward: Any) -> Any:
        """The remote implementation's reward for an action.

        Awaiting sends one call "compute_reward" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.
            sim_reward: the simulator's reward.

        Returns:
            The remote reward.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def compute_success_criteria(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation's success criteria are met.

        Awaiting sends one call "compute_success_criteria" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def compute_termination(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation ends the episode.

        Awaiting sends one call "compute_termination" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def transform_action(self, transformed_sensors: Any, action: Any) -> Any:
        """The action as the remote implementation adjusts it.

        Awaiting sends one call "transform_action" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the proposed action.

        Returns:
            The remote action.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        """The sensors as the remote implementation transforms them.

        Awaiting sends one call "transform_sensors" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            sensors: the raw sensor values.
            action: the current action (sent also to a remote controller).

        Returns:
            The remote transformed sensors.

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
    async def is_compute_done(self, transformed_sensors: Any, action: Any) -> Any:
        """Whether the remote implementation is done: one remote call of its own.

        Awaiting sends one call "is_compute_done" with the arguments, in parameter order, as its params, and completes with the decoded remote result, unchanged. The HTTP exchange runs when the coroutine is first resumed and blocks the event loop until it ends; a coroutine that is never awaited sends nothing.

        Args:
            transformed_sensors: the transformed sensor values by name.
            action: the action taken.

        Returns:
            The remote answer (normally a bool).

        Raises:
            ValueError: when an argument cannot be encoded.
            RuntimeError: "[RPC Error] ..." when the exchange fails or the remote implementation reports an error.
        """
