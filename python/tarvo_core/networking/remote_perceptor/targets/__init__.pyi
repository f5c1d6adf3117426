from typing import List

from tarvo_core.networking.remote_perceptor.targets.sensingcontainer import RemotePerceptorDocker as RemotePerceptorDocker
from tarvo_core.networking.remote_perceptor.targets.sensingpod import RemotePerceptorKubernetes as RemotePerceptorKubernetes

def __dir__() -> List[str]: ...
