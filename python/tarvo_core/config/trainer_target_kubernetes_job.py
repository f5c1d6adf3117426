"""Simulator pods started by a training job that itself runs in Kubernetes."""
from typing import Optional

from tarvo_core.config.trainer_target_kubernetes import KubernetesPodFields


class TrainerTargetKubernetesJobConfig(KubernetesPodFields):
    """The Kubernetes job target: the simulator pods that a training job running in the cluster
    starts, with the fields of `KubernetesPodFields`.

    Attributes:
        job_id (str, optional), k8s_id (str, optional): the values of the pods' "jobId" and
            "k8sId" labels, which tie them to their job; unset, each label is "unknown" (with a
            warning).
        node_selector_agentpool (str, optional): the node pool the pods are placed on (their
            "agentpool" node selector).
        regcred (str, optional): the image pull secret; empty means the package's registry
            secret, "tarvo-registry".
        port_forward (bool): reach each pod through a port forward from this process (at a
            local port) rather than at the pod's own address. Defaults to False.
    """
    # Labels that tie the simulator pods to their job.
    job_id: Optional[str] = None
    k8s_id: Optional[str] = None
    node_selector_agentpool: Optional[str] = None
    # Image pull secret; empty means the package's registry secret.
    regcred: Optional[str] = None
    port_forward: bool = False
