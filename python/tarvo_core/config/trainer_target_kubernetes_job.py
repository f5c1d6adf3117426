"""Simulator pods started by a training job that itself runs in Kubernetes."""
from typing import Optional

from tarvo_core.config.trainer_target_kubernetes import KubernetesPodFields


class TrainerTargetKubernetesJobConfig(KubernetesPodFields):
    # Labels that tie the simulator pods to their job.
    job_id: Optional[str] = None
    k8s_id: Optional[str] = None
    node_selector_agentpool: Optional[str] = None
    # Image pull secret; empty means the package's registry secret.
    regcred: Optional[str] = None
    port_forward: bool = False
