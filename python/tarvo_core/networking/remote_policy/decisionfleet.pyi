import logging
from typing import Any, Dict, List, Optional

from tarvo_core.networking.fleetcore import BaseMgr as BaseMgr
from tarvo_core.networking.remote_policy.callerfacade import ClientInterface as ClientInterface
from tarvo_core.networking.remote_policy.client_config import ClientConfig as ClientConfig

logger: logging.Logger

class RemotePolicyMgr(BaseMgr):
    """Keeps one connected client per remote policy, registered under its policy id. Clients are created with the manager's configuration unless given their own, and closed by remove_policy or close_all."""
    config: Optional[ClientConfig]  # type: ignore[assignment]  # a client configuration, not a trainer's
    _clients: Dict[str, ClientInterface]
    _client_configs: Dict[str, ClientConfig]
    def __init__(self, config: ClientConfig) -> None: ...
    async def create_policy(self, policy_id: str,
                            client_config: Optional[ClientConfig] = None) -> ClientInterface:
        """Create, connect and register the client of `policy_id`, with `client_config` or else the manager's configuration; returns it.

        An id already registered gets its existing client back. A failure to connect is logged and re-raised, and nothing is registered.
        """
    async def _create_client(self, policy_id: str, config: ClientConfig) -> ClientInterface: ...
    async def remove_policy(self, policy_id: str) -> bool:
        """Close and unregister the client of `policy_id`.

        Returns True when it was removed, False when the id is unknown or closing failed (logged).
        """
    async def get_policy(self, policy_id: str) -> Optional[ClientInterface]:
        """The client registered under `policy_id`, or None."""
    async def list_policies(self) -> List[str]:
        """The registered policy ids."""
    async def compute_action(self, policy_id: str, inputs: Any) -> Any:
        """Ask the policy `policy_id` for the action for `inputs`; returns the client's reply. Raises ValueError "Policy <id> not found" for an id that is not registered."""
    async def update_policy(self, policy_id: str, model_path: str) -> Optional[Dict[str, Any]]:
        """Have the policy `policy_id` load the model at `model_path`; returns the client's reply dict (or None). Raises ValueError "Policy <id> not found" for an id that is not registered."""
    async def update_all_policies(self, model_path: str) -> Dict[str, Any]:
        """Update every registered policy to the model at `model_path`, concurrently.

        Returns {policy id: reply}; a failure becomes {"success": False, "message", "model_path"} for its id.
        """
    async def _update_single_policy(self, policy_id: str, model_path: str) -> Any: ...
    async def get_policy_info(self, policy_id: str) -> Optional[Dict[str, Any]]:
        """The information dict the service of `policy_id` reports. Raises ValueError "Policy <id> not found" for an id that is not registered."""
    async def get_all_policy_info(self) -> Dict[str, Any]:
        """The information of every registered policy, concurrently: {policy id: info}, with {"error": text} for a failed one."""
    async def _get_single_policy_info(self, policy_id: str) -> Any: ...
    async def reset_policy(self, policy_id: str) -> Any:
        """Reset the policy `policy_id` through its client; returns the client's result. Raises ValueError "Policy <id> not found" for an id that is not registered."""
    async def reset_all_policies(self) -> Dict[str, Any]:
        """Reset every registered policy, concurrently: {policy id: result}, with {"error": text} for a failed one."""
    async def _reset_single_policy(self, policy_id: str) -> Any: ...
    async def close_all(self) -> None:
        """Close every client concurrently (failures are logged) and empty the registry."""
    async def _close_single_policy(self, policy_id: str, client: ClientInterface) -> None: ...
    def get_status(self) -> Dict[str, Any]:
        """{"total_policies", "policy_ids", "config"}: the registry's size and ids and the manager's remote URL, timeout and retry count (None without a configuration)."""
