from typing import List

from tarvo_core.agent.skill.goals.blendedaim import CoordinatedGoal as CoordinatedGoal

__all__ = [
    "CoordinatedGoal",
]
