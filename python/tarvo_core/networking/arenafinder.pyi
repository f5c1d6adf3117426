import logging
from typing import Any, Dict, Optional

logger: logging.Logger
GROUP: str
VERSION: str
PLURAL: str
CLUSTER_DNS_SUFFIX: str

def extract_connection_urls(resource: Dict[str, Any], namespace: str) -> Dict[str, Optional[str]]:
    """The connection record (sim, remote_perceptor, remote_teacher, remote_controller) of a TrainingEnvironment resource."""

class TrainingEnvironmentEndpointDiscovery:
    """Read-only TrainingEnvironment endpoint discovery for runtime nodes."""
    environment_name: str
    namespace: str
    _custom_api: Any
    def __init__(self, environment_name: str, namespace: Optional[str] = None) -> None: ...
    def _ensure_api(self) -> Any: ...
    def _get_resource(self) -> Dict[str, Any]: ...
    async def discover_connection_urls(self, timeout_s: float = 60.0,
                                       poll_s: float = 2.0) -> Dict[str, Any]:
        """Poll the TrainingEnvironment resource every `poll_s` seconds until its connection record names an endpoint, for at most `timeout_s` seconds.

        Returns the record; after the time-out, the last record read (logged as a warning).
        """

async def discover_training_environment_connection_urls(
        *, environment_name: str, namespace: Optional[str] = None, timeout_s: float = 60.0,
        poll_s: float = 2.0) -> Dict[str, Any]:
    """Discovers the connection record of a training environment with a fresh discovery object."""
