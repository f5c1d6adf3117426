from typing import Any, Dict, List, Optional, Tuple

async def discover_training_environment_connection_urls(
        *, environment_name: str, namespace: Optional[str] = None, timeout_s: float = 60.0,
        poll_s: float = 2.0) -> Dict[str, Any]:
    """Discovers the connection record of a training environment with a fresh discovery object."""
def main() -> None:
    """Parse the command line and environment, load the agent description and serve the input stream on a new event loop."""
def _to_bool(value: Any) -> bool:
    """True for the texts 1, true, yes and y (any case, surrounding blanks)."""
def _load_sensors_and_perceptors(agent_json_serialized: Optional[str] = None,
                                 sensors_serialized: Optional[str] = None,
                                 perceptors_serialized: Optional[str] = None
                                 ) -> Tuple[List[Dict[str, Any]], List[Any]]:
    """(sensor dictionaries, PerceptorSchema records) from AGENT_JSON, or from SENSORS_SERIALIZED + PERCEPTORS_SERIALIZED."""
async def _resolve_connection_urls(*, scale_via_cluster: Any,
                                   environment_name: Optional[str] = None,
                                   environment_namespace: Optional[str] = None,
                                   discovery_timeout_s: float = 60.0) -> Dict[str, Any]:
    """The connection record: empty without scale-via-cluster, else discovered."""
def _perceptor_name(sensingbody: Any) -> str: ...
def _flatten_endpoints(value: Any) -> List[str]: ...
def _dedupe_preserve_order(items: List[str]) -> List[str]: ...
def _assign_cluster_perceptor_endpoints(sensingbodys: List[Any], connection_urls: Dict[str, Any],
                                        *, scale_via_cluster: Any) -> Dict[str, Any]:
    """A copy of the record with one remote endpoint per perceptor."""
