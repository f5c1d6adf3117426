import logging
from typing import Any, List, Optional

from tarvo_core.agent import Agent
from tarvo_core.config.runbook import TrainerConfig, TrainerJobConfig

logger: logging.Logger

async def submit_job(config: TrainerConfig, agent: Agent, training_cycles: int = 100,
                     namespace: str = "tarvo-train") -> Optional[str]:
    """Submits the run as a direct-mode job; returns its id, or None after a logged failure."""
def _generate_job_config(config: TrainerConfig, agent: Agent) -> TrainerJobConfig:
    """The job description of a run configuration and an agent."""
async def get_direct_mode_jobs() -> List[Any]:
    """The controller's job list, or [] after a logged failure."""
def is_direct_mode_available() -> bool:
    """True when the controller deployment can be read with the local Kubernetes configuration."""
