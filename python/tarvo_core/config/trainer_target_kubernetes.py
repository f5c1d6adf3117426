"""Simulators started as Kubernetes pods."""
from typing import Optional

from pydantic import BaseModel


class KubernetesPodFields(BaseModel):
    """Image and pod placement shared by the Kubernetes targets."""

    image: Optional[str] = None
    protocol: Optional[str] = "grpc"
    namespace: Optional[str] = "tarvo-train"
    namespace_sims: Optional[str] = "tarvo-sims"
    sim_cpu: Optional[str] = None
    sim_gpu: Optional[int] = None
    sim_memory: Optional[str] = None


class TrainerTargetKubernetesConfig(KubernetesPodFields):
    # Submit the training job directly to the cluster's controller.
    is_dev: bool = False
