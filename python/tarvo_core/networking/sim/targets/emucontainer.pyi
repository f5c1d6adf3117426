from typing import Union
import logging

from tarvo_core.config.runbook import ResourcesConfig, TrainerConfig, TrainerConfigBase
from tarvo_core.config.trainer_target_docker import TrainerTargetDockerConfig
from tarvo_core.networking.targets import BaseDockerTarget

logger: logging.Logger

class SimDocker(BaseDockerTarget):
    """A simulator in a Docker container of `config.target.docker.image`."""
    config: TrainerTargetDockerConfig
    image: str
    def __init__(self, id: str, config: TrainerConfig, port: int,
                 _resource_config: Union[ResourcesConfig, TrainerConfigBase] = ...) -> None: ...
    def start(self, version: str = "") -> None:
        """Start the simulator container of the configured image at tag `version`, publishing `port`; keeps the container id. On the host network, a port that another program holds is refused with OSError (EADDRINUSE)."""
