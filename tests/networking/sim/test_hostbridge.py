"""ServerTarvo: the simulator contract and its concrete get_mappings."""
import abc
import asyncio

import pytest
from gymnasium import spaces

from simfixtures import ABSTRACT, DemoSim
from tarvo_core.networking.sim.hostbridge import ServerTarvo
from tarvo_core.spaces.box import Box


def test_contract_shape():
    assert ServerTarvo.__bases__ == (abc.ABC,)
    assert sorted(ServerTarvo.__abstractmethods__) == sorted(ABSTRACT)
    assert [n for n in vars(ServerTarvo) if not n.startswith("_")] == ABSTRACT + ["get_mappings"]
    assert all(asyncio.iscoroutinefunction(getattr(ServerTarvo, n))
               for n in ABSTRACT + ["get_mappings"])
    assert ServerTarvo.make.__doc__.startswith("Make the environment")
    with pytest.raises(TypeError):
        ServerTarvo()
    for name in ABSTRACT:
        ns = {n: getattr(DemoSim, n) for n in ABSTRACT if n != name}
        with pytest.raises(TypeError):
            type("Partial", (ServerTarvo,), ns)()


async def test_base_bodies_and_make_checks():
    sim = DemoSim()
    with pytest.raises(NotImplementedError) as info:
        await ServerTarvo.reset(sim)
    assert info.value.args == ()
    with pytest.raises(NotImplementedError):
        await ServerTarvo.get_render(sim)
    with pytest.raises(NotImplementedError):
        await ServerTarvo.make(sim, "e", {})
    for args, name in [((1, {}), "env_id"), (("e", None), "env_init")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            ServerTarvo.make(sim, *args)


async def test_get_mappings_asks_action_then_sensor_once_each():
    sim = DemoSim()
    action, sensor = spaces.Discrete(3), spaces.Box(0, 1, (2,))
    sim.results.update(action_space_info=action, sensor_space_info=sensor)
    m = await sim.get_mappings()
    assert [c[0] for c in sim.calls] == ["action_space_info", "sensor_space_info"]
    assert list(m) == ["action_space", "sensor_space"]
    assert list(m["action_space"]) == ["space", "mappings"]
    assert m["action_space"]["space"] is action and m["sensor_space"]["space"] is sensor
    assert m["action_space"]["mappings"] == [{"name": "", "type": "Discrete", "shape": [3]}]
    assert [e["name"] for e in m["sensor_space"]["mappings"]] == ["[0]", "[1]"]


@pytest.mark.parametrize("n, entries", [(100, 100), (101, 1)])
async def test_get_mappings_condenses_large_boxes(n, entries):
    sim = DemoSim()
    sim.results["action_space_info"] = Box(0, 1, (n,))
    m = await sim.get_mappings()
    assert len(m["action_space"]["mappings"]) == entries


async def test_get_mappings_stops_at_the_first_failure():
    sim = DemoSim()
    err = RuntimeError("no action space")
    sim.results["action_space_info"] = err
    with pytest.raises(RuntimeError) as info:
        await sim.get_mappings()
    assert info.value is err
    assert [c[0] for c in sim.calls] == ["action_space_info"]
