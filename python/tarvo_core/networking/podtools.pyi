import logging
import subprocess
import threading
from typing import Optional

logger: logging.Logger

class PortForwarder(threading.Thread):
    service_name: str
    remote_port: int
    local_port: int
    namespace: Optional[str]
    stop_event: threading.Event
    process: subprocess.Popen
    def __init__(self, service_name: str, remote_port: int, local_port: Optional[int] = None,
                 namespace: Optional[str] = None) -> None: ...
    def run(self) -> None: ...
    def stop(self) -> None: ...

def random_id(length: int = 6) -> str: ...
