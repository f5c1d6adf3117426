"""Simulators started as Kubernetes pods."""
from typing import Optional

from pydantic import BaseModel


class KubernetesPodFields(BaseModel):
    """Image and pod placement shared by the Kubernetes targets.

    Attributes:
        image (str, optional): the simulator image.
        protocol (str, optional): the protocol spoken with the simulators, "grpc" (the default)
            or "http".
        namespace (str, optional): the training's namespace. Defaults to "tarvo-train".
        namespace_sims (str, optional): the namespace of the simulator pods. Defaults to
            "tarvo-sims".
        sim_cpu (str, optional), sim_gpu (int, optional), sim_memory (str, optional): the
            simulator pods' resources, carried into the description of a submitted training job.
    """

    image: Optional[str] = None
    protocol: Optional[str] = "grpc"
    namespace: Optional[str] = "tarvo-train"
    namespace_sims: Optional[str] = "tarvo-sims"
    sim_cpu: Optional[str] = None
    sim_gpu: Optional[int] = None
    sim_memory: Optional[str] = None


class TrainerTargetKubernetesConfig(KubernetesPodFields):
    """The Kubernetes target: simulators started as pods of a training job submitted to a
    cluster, with the fields of `KubernetesPodFields`.

    Attributes:
        is_dev (bool): development mode: the training job goes to the cluster directly, not
            through the API service (its logs are then only available inside the cluster).
            Defaults to False.
    """
    # Submit the training job directly to the cluster's controller.
    is_dev: bool = False
