from typing import List

from tarvo_core.agent.scenario.scenario import Scenario as Scenario
from tarvo_core.agent.scenario.scenario import ScenarioSchema as ScenarioSchema
from tarvo_core.agent.scenario.setupknob import ScenarioVariable as ScenarioVariable

__all__ = [
    "Scenario",
    "ScenarioSchema",
    "ScenarioVariable",
]

def __dir__() -> List[str]: ...
