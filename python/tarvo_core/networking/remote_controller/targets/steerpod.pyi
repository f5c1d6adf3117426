from typing import Dict

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.targets import BaseKuberenetesTarget

class RemoteControllerKubernetes(BaseKuberenetesTarget):
    """A pod of tarvoinc/remote-controller:latest, requesting 100m CPU and 250Mi of memory."""
    max_resources: Dict[str, str]
    def __init__(self, id: str, config: TrainerConfig, port: int) -> None: ...
