from typing import List

from tarvo_core.agent.agent import Agent as Agent
from tarvo_core.agent.skill.skill import Skill as Skill

def __dir__() -> List[str]: ...
