"""What a remote policy manager expects of a policy client."""
from abc import ABC, abstractmethod
from typing import Any, Dict, Optional


class ClientInterface(ABC):
    """A connection to one remote policy."""

    @abstractmethod
    async def make(self, remote_url: str) -> None:
        """Connects to the policy service at `remote_url`."""

    @abstractmethod
    async def close(self) -> None:
        """Releases the connection."""

    @abstractmethod
    async def compute_action(self, inputs: Any) -> Any:
        """The policy's action for `inputs`."""

    @abstractmethod
    async def update_policy(self, model_path: str) -> Optional[Dict[str, Any]]:
        """Has the service load the model at `model_path`."""

    @abstractmethod
    async def get_policy_info(self) -> Optional[Dict[str, Any]]:
        """What the client knows of its policy."""

    @abstractmethod
    async def reset(self) -> Any:
        """Forgets the client's per-policy state."""
