"""Teacher and controller implementations and a telemetry event recorder for skill tests."""
import pytest

from tarvo_core.agent.skill.abilitypilot import SkillController
from tarvo_core.agent.skill.abilitytutor import SkillTeacher


class Teacher(SkillTeacher):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return 0.0

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return []


class Controller(SkillController):
    async def compute_action(self, transformed_sensors, action):
        return 0

    async def filtered_sensor_space(self):
        return []

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def compute_termination(self, transformed_sensors, action):
        return False


@pytest.fixture
def events(monkeypatch):
    """The telemetry events sent during the test, as (name, data) pairs."""
    from tarvo_core.settings import settings
    from tarvo_core.singletons.telemetry import telemetry

    sent = []
    monkeypatch.setattr(settings, "TARVO_TELEMETRY_OPT_OUT", False)
    monkeypatch.setattr(telemetry, "sink", lambda event, data: sent.append((event, data)))
    return sent
