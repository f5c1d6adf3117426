import logging
import threading
from typing import Any, Dict, Optional

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.podtools import PortForwarder
from tarvo_core.networking.strategy import SimStrategy

logger: logging.Logger

class BaseKuberenetesTarget(SimStrategy):
    """Runs one server as a pod named by the resource id in `namespace_sims`; `image` is set by subclasses before this constructor runs."""
    id: str
    config: TrainerConfig
    port: int
    image: str
    kube_api: Any
    kube_pod_manifest: Dict[str, Any]
    kube_pod_address: Optional[str]
    thread_port_forward_port_host: int
    thread_port_forward: PortForwarder
    thread_container_sim_logs: threading.Thread
    def __init__(self, id: str, config: TrainerConfig, port: int) -> None: ...
    @staticmethod
    def ensure_is_available() -> bool:
        """True when the in-cluster configuration loads; raises otherwise."""
    def get_id(self) -> str:
        """The resource id, also the pod's name."""
    def _port_forward_start(self) -> None: ...
    def _process_pod_status(self, pod: Any) -> None: ...
    def get_address(self) -> Optional[str]:
        """The server's address: the pod IP and port, or localhost and the forwarded port when the job forwards ports; None while the pod has no IP or the forwarder does not listen yet. Refreshes the status from the pod, and serves a cached address once the pool has taken over the status."""
    def start(self, version: str = "latest") -> Any:
        """Create the pod from its manifest; returns the cluster's reply. `version` is checked to be text (the manifest already names the tag)."""
    def stop(self) -> None:
        """Deletes the pod, then stops the port forwarder."""
    def print_logs(self) -> None:
        """Start a thread that writes the pod container's log lines to the module logger at info level."""
    def _generate_kubernetes_manifest(self, ns: str, sim_id: str, port: int, image: str,
                                      config: TrainerConfig, job_id: str, k8s_id: str,
                                      version: str = "latest") -> Dict[str, Any]: ...
    def _print_container_logs(self, container_name: str) -> None: ...

def get_random_string(length: int = 7) -> str:
    """`length` random ASCII letters and digits (not for secrets)."""
