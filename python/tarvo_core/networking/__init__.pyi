from typing import List

from tarvo_core.networking.remote_skill.hostbridge import RemoteSkillServerTarvo as RemoteSkillServerTarvo

def __dir__() -> List[str]: ...
