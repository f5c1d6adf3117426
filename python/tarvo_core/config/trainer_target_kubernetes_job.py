"""Simulator pods started by a training job that itself runs in Kubernetes."""
from typing import Optional

from pydantic import BaseModel


class TrainerTargetKubernetesJobConfig(BaseModel):
    image: Optional[str] = None
    protocol: Optional[str] = "grpc"
    namespace: Optional[str] = "tarvo-train"
    namespace_sims: Optional[str] = "tarvo-sims"
    sim_cpu: Optional[str] = None
    sim_gpu: Optional[int] = None
    sim_memory: Optional[str] = None
    # Labels that tie the simulator pods to their job.
    job_id: Optional[str] = None
    k8s_id: Optional[str] = None
    node_selector_agentpool: Optional[str] = None
    # Image pull secret; empty means the package's registry secret.
    regcred: Optional[str] = None
    port_forward: bool = False
