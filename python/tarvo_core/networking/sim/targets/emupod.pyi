from typing import Dict

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.targets import BaseKuberenetesTarget

class SimKubernetes(BaseKuberenetesTarget):
    max_resources: Dict[str, str]
    def __init__(self, id: str, config: TrainerConfig, port: int) -> None: ...
