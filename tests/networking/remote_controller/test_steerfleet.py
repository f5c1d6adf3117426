"""Remote controller and perceptor managers: one implementation, two descriptors."""
import re
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from poolfixtures import Target, config, pools  # noqa: E402,F401

from tarvo_core.settings import settings  # noqa: E402
from tarvo_core.networking.remote_controller import steerfleet  # noqa: E402
from tarvo_core.networking.remote_controller import targets as steer_targets  # noqa: E402
from tarvo_core.networking.remote_perceptor import sensingfleet  # noqa: E402
from tarvo_core.networking.remote_perceptor import targets as sensing_targets  # noqa: E402
from tarvo_core.networking.status_enum import SimStatus as S  # noqa: E402
from tarvo_core.trainer_target_enum import TrainerTargetEnum as K  # noqa: E402

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

KINDS = {
    "controller": (steerfleet, steerfleet.RemoteControllerMgr, "remote-controller",
                   steer_targets.RemoteControllerKubernetes, steer_targets.RemoteControllerDocker),
    "perceptor": (sensingfleet, sensingfleet.RemotePerceptorMgr, "remote-perceptor",
                  sensing_targets.RemotePerceptorKubernetes, sensing_targets.RemotePerceptorDocker),
}


def kind_config(kind):
    target = SimpleNamespace(type=kind, config=SimpleNamespace(watchdog_timeout=600))
    return SimpleNamespace(target=target)


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return request.param


@pytest.fixture
def mgr(kind, pools, monkeypatch):
    mod, cls, *_ = KINDS[kind]
    m = pools(config(), cls=cls)
    made = []

    def make(*args, **kw):
        made.append((args, kw))
        return SimpleNamespace(args=args, kw=kw)

    monkeypatch.setattr(mod, "client_make", make)
    monkeypatch.setattr(settings, "RUN_ID", "run-3")
    m.made = made
    t = Target("r-1", m.config, 1)
    t.live, t.ADDRESS = True, "localhost:4000"
    t.set_status(S.SIM_STARTED)
    m.sims["r-1"] = t
    return m


def test_names_and_targets(kind, pools):
    _, cls, name, job, docker = KINDS[kind]
    local = pools(config(), cls=cls)
    assert local.resource_name == name and local.resource_cls is docker
    assert local.generate_sim_id().startswith(name + "-")
    assert pools(config(kind="kubernetes_job"), cls=cls).resource_cls is job
    for k in (K.DOCKER, K.KUBERNETES, K.TARVO, K.V2):
        m = cls(kind_config(k))
        m.watchdog_thread.stop()
        assert m.resource_cls is docker


def test_sim_create_client(kind, mgr, log_lines):
    logs = log_lines(KINDS[kind][0].__name__)
    name = KINDS[kind][2]
    c1 = mgr.sim_create_client("http", "r-1", "given")
    c2 = mgr.sim_create_client(sim_id="r-1", remote_url="http://u", version="v1")
    assert mgr.sims["r-1"].get_status() is S.SIM_CLIENT_CONNECTED
    for c in (c1, c2):
        assert c.args[:2] == ("run-3", "r-1") and c.args[3] == "localhost:4000"
        assert re.fullmatch(name + "-manual-" + UUID, c.args[2])
    assert c1.args[2] != c2.args[2]
    if kind == "controller":
        assert (c1.kw, c2.kw) == ({"remote_url": "", "version": None},
                                  {"remote_url": "http://u", "version": "v1"})
    else:
        assert (c1.kw, c2.kw) == ({"remote_url": ""}, {"remote_url": "http://u"})
    assert mgr.sim_create_client(sim_id="nope") is None
    assert logs("ERROR") == ["[nope] Error attaching client: Sim 'nope' not found"]


@pytest.mark.parametrize("kw, name", [
    ({"_protocol": None}, "_protocol"), ({"remote_url": {}}, "remote_url"),
    ({"remote_url": None}, "remote_url"), ({"sim_id": 1}, "sim_id"),
    ({"sim_name": 1.0}, "sim_name"), ({"version": 3}, "version"),
])
def test_argument_checks(mgr, kw, name):
    with pytest.raises(TypeError, match=name):
        mgr.sim_create_client(**{"sim_id": "r-1", **kw})
    assert mgr.made == [] and mgr.sims["r-1"].get_status() is S.SIM_STARTED


def test_factory_error_keeps_status(kind, mgr, monkeypatch, log_lines):
    logs = log_lines(KINDS[kind][0].__name__)

    def broken(*a, **kw):
        raise OSError("down")

    monkeypatch.setattr(KINDS[kind][0], "client_make", broken)
    assert mgr.sim_create_client(sim_id="r-1") is None
    assert mgr.sims["r-1"].get_status() is S.SIM_STARTED
    assert logs("ERROR") == ["[r-1] Error attaching client: down"]


def test_real_factories():
    """The client stand-ins take the positional order the managers call them with."""
    from tarvo_core.networking.remote_controller import client as steer_client
    from tarvo_core.networking.remote_perceptor import client as sensing_client
    c = steer_client.make("run", "r-1", "n", "127.0.0.1:1", remote_url="u", version="v")
    assert (c.remote_url, c.version) == ("u", "v") and isinstance(c, steer_client.Client)
    p = sensing_client.make("run", "r-1", "n", "127.0.0.1:1", remote_url="u")
    assert p.remote_url == "u" and isinstance(p, sensing_client.Client)
