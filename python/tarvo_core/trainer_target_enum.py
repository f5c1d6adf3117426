"""Kinds of compute target a run can use."""
from enum import Enum


class TrainerTargetEnum(str, Enum):
    """The kind of compute target that a run's simulators are started on, computed by the run's
    target configuration (`TrainerTargetConfig.type`) from the first target record it holds.

    A str enumeration; each value is the name of the target's field in the target
    configuration: LOCAL (local processes), DOCKER (Docker containers), KUBERNETES (pods),
    KUBERNETES_JOB (pods started by a training job running in the cluster), TARVO (the hosted
    service), V2 (event-based simulators reached through Redis streams).

    Example:
        >>> TrainerTargetEnum("kubernetes_job")
        <TrainerTargetEnum.KUBERNETES_JOB: 'kubernetes_job'>
        >>> TrainerTargetEnum.LOCAL == "local"
        True
    """
    LOCAL = "local"
    DOCKER = "docker"
    KUBERNETES = "kubernetes"
    KUBERNETES_JOB = "kubernetes_job"
    TARVO = "tarvo"
    V2 = "v2"
