from typing import Dict

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.targets import BaseKuberenetesTarget

class SimKubernetes(BaseKuberenetesTarget):
    """A simulator pod of `config.target.kubernetes_job.image`, requesting 1000m CPU and 4Gi of memory."""
    max_resources: Dict[str, str]
    def __init__(self, id: str, config: TrainerConfig, port: int) -> None: ...
