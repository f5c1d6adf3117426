import logging
from typing import Any, Dict, Optional

logger: logging.Logger
GROUP: str
VERSION: str
PLURAL: str
CLUSTER_DNS_SUFFIX: str

def extract_connection_urls(resource: Dict[str, Any], namespace: str) -> Dict[str, Optional[str]]: ...

class TrainingEnvironmentEndpointDiscovery:
    environment_name: str
    namespace: str
    _custom_api: Any
    def __init__(self, environment_name: str, namespace: Optional[str] = None) -> None: ...
    def _ensure_api(self) -> Any: ...
    def _get_resource(self) -> Dict[str, Any]: ...
    async def discover_connection_urls(self, timeout_s: float = 60.0,
                                       poll_s: float = 2.0) -> Dict[str, Any]: ...

async def discover_training_environment_connection_urls(
        *, environment_name: str, namespace: Optional[str] = None, timeout_s: float = 60.0,
        poll_s: float = 2.0) -> Dict[str, Any]: ...
