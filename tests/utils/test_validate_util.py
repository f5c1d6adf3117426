"""Agent validation and debug information stand-ins."""
import pytest

from tarvo_core.agent.agent import Agent
from tarvo_core.utils import debug
from tarvo_core.utils.validate_util import validate_agent


@pytest.mark.parametrize("agent, valid, errors", [
    (Agent("a", ["s1", "s2"]), True, []),
    (Agent("", ["s1"]), False, ["Agent id is empty"]),
    (Agent("a", ["s1", "s1"]), False, ["Skill s1 is defined more than once"]),
])
async def test_validate_agent(agent, valid, errors):
    assert await validate_agent(agent) == (valid, errors)


def test_debug_info_is_text():
    info = debug.get_debug_info()
    assert isinstance(info, dict) and all(isinstance(v, str) for v in info.values())
    for getter in (debug.get_tarvo_version, debug.get_tarvo_core_version,
                   debug.get_tarvo_train_version, debug.get_tarvo_cli_version):
        assert isinstance(getter(), str)
