"""The remote skill target with stream operations: abstract until process_message is given."""
import pytest

import tarvo_core.utils.docker as dk
from tarvo_core.networking.remote_skill.targets.abilitystreamsink import RemoteSkillEventBase
from tarvo_core.networking.streamhub import EventBase
from tarvo_core.networking.strategy import SimStrategy


class Skill(RemoteSkillEventBase):
    async def process_message(self, message):
        return message


def test_bases_and_abstract():
    assert RemoteSkillEventBase.__mro__[1:3] == (SimStrategy, EventBase)
    for op in ("__init__", "ensure_is_available", "get_id", "get_address", "start", "stop",
               "print_logs", "_print_container_logs"):
        assert op in vars(RemoteSkillEventBase)
    assert "process_message" not in vars(RemoteSkillEventBase)
    with pytest.raises(TypeError, match="abstract"):
        RemoteSkillEventBase("s", None, 1)


def test_subclass_has_container_and_stream_fields(monkeypatch, refused_port):
    started = []
    monkeypatch.setattr(dk, "start_container", lambda **kw: started.append(kw) or "cid")
    # The start refuses a host port that another program holds: this one is the test's own.
    t = Skill("s", None, refused_port)
    # The event stream base ran with its defaults; the container fields are this target's.
    assert (t.redis_client, t.processors, t.input_topic) == (None, {}, "tarvo.input")
    assert (t.id, t.port, t.image, t.container_id) == (
        "s", refused_port, "tarvoinc/remote-skill:latest", None)
    assert t.start() is None
    assert started[0]["image"] == "tarvoinc/remote-skill:latest" and t.container_id == "cid"
