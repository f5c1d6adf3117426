"""Remote skill manager: remote skills run as Docker containers, or as pods on Kubernetes jobs."""
import uuid
from typing import Any, Optional

from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.settings import settings
from tarvo_core.networking.fleetcore import BaseMgr
from tarvo_core.networking.remote_skill import client as skill_client
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.trainer_target_enum import TrainerTargetEnum
from tarvo_core.utils.logger import get_logger

logger = get_logger(__name__)


class RemoteSkillMgr(BaseMgr):
    """The pool of remote skill servers: the resource manager of `BaseMgr` whose resources are
    remote skill targets, named "remote-skill": Kubernetes pods (`RemoteSkillKubernetes`) when
    the run's target is a Kubernetes job, Docker containers (`RemoteSkillDocker`) otherwise.

    Args:
        config (TrainerConfig): the run configuration; its target decides the kind of target.
    """
    def __init__(self, config: TrainerConfig) -> None:
        super().__init__(config)
        from tarvo_core.networking.remote_skill import targets
        if self.config.target.type == TrainerTargetEnum.KUBERNETES_JOB:
            self.resource_cls = targets.RemoteSkillKubernetes
        else:
            self.resource_cls = targets.RemoteSkillDocker
        self.resource_name = "remote-skill"

    def sim_create_client(  # type: ignore[override]  # takes the remote URL where others take env_init
            self, _protocol: str = "grpc", sim_id: Optional[str] = None,
            sim_name: Optional[str] = None, remote_url: str = "",
            version: Optional[str] = None) -> Optional[skill_client.Client]:
        """Attach a client to the sim instance: a remote skill client (not yet connected: await
        its `init`) of the resource `sim_id` at the resource's address, carrying `remote_url`
        and `version`; the resource's status becomes SIM_CLIENT_CONNECTED.

        The client is made for the run `settings.RUN_ID` with a fresh environment id
        ("remote-skill-manual-<uuid>"), over gRPC; `_protocol` and `sim_name` are not used.

        Returns:
            The client, or None when `sim_id` is None or the attaching fails (the error is
            logged).
        """
        try:
            if sim_id is None:
                raise ValueError("sim_id is required")
            # Targets define get_address; the base strategy only keeps the status.
            sim: Any = self._get_sim(sim_id)
            name = f"{self.resource_name}-manual-{uuid.uuid4()}"
            client = skill_client.make(settings.RUN_ID, sim_id, name, sim.get_address(),
                                       remote_url=remote_url, version=version)
            self.sim_set_status(sim_id, SimStatus.SIM_CLIENT_CONNECTED)
            return client
        except Exception as e:
            logger.error(f"[{sim_id}] Error attaching client: {e}")
            return None
