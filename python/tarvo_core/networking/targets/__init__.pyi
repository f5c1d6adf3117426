from typing import List

from tarvo_core.networking.targets.containersink import BaseDockerTarget as BaseDockerTarget
from tarvo_core.networking.targets.podsink import BaseKuberenetesTarget as BaseKuberenetesTarget

def __dir__() -> List[str]: ...
