import logging
import subprocess
import threading
from typing import Optional

logger: logging.Logger

class PortForwarder(threading.Thread):
    """A daemon thread that runs `kubectl port-forward` from `local_port` on the loopback address to `remote_port` of `service_name`; `stop` kills the child. `listening` is set while the child listens on `local_port`, `stop_event` once the thread's work has ended."""
    service_name: str
    remote_port: int
    local_port: int
    namespace: Optional[str]
    stop_event: threading.Event
    listening: threading.Event
    process: subprocess.Popen
    def __init__(self, service_name: str, remote_port: int, local_port: Optional[int] = None,
                 namespace: Optional[str] = None) -> None: ...
    def run(self) -> None:
        """Runs the child and logs its standard error until it ends."""
    def stop(self) -> None:
        """Kills the child and waits for it; keeps a later start from happening."""

def random_id(length: int = 6) -> str:
    """`length` // 2 random bytes as lowercase hex, cut to `length` digits."""
