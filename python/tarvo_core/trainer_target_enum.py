"""Kinds of compute target a run can use."""
from enum import Enum


class TrainerTargetEnum(str, Enum):
    LOCAL = "local"
    DOCKER = "docker"
    KUBERNETES = "kubernetes"
    KUBERNETES_JOB = "kubernetes_job"
    TARVO = "tarvo"
    V2 = "v2"
