from typing import List

from tarvo_core.networking.remote_controller.targets.steercontainer import RemoteControllerDocker as RemoteControllerDocker
from tarvo_core.networking.remote_controller.targets.steerpod import RemoteControllerKubernetes as RemoteControllerKubernetes

def __dir__() -> List[str]: ...
