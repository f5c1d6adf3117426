from typing import List

from tarvo_core.networking.remote_skill.targets.abilitycontainer import RemoteSkillDocker as RemoteSkillDocker
from tarvo_core.networking.remote_skill.targets.abilitypod import RemoteSkillKubernetes as RemoteSkillKubernetes

def __dir__() -> List[str]: ...
