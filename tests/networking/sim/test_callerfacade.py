"""ClientInterface: the abstract contract of the simulator clients."""
import abc
import asyncio

import pytest

from tarvo_core.networking.sim.callerfacade import ClientInterface

OPS = ["init", "disconnect", "make", "sensor_space_info", "action_space_info", "reset",
       "action_space_sample", "step", "close", "set_scenario", "get_scenario", "get_render"]


def subclass(skip=None):
    ns = {name: (lambda self, *a: None) for name in OPS if name != skip}
    return type("C", (ClientInterface,), ns)


def test_declared_operations_and_instantiation():
    assert ClientInterface.__bases__ == (abc.ABC,)
    assert sorted(ClientInterface.__abstractmethods__) == sorted(OPS)
    assert [n for n in vars(ClientInterface) if n in OPS] == OPS
    assert not asyncio.iscoroutinefunction(ClientInterface.init)
    assert all(asyncio.iscoroutinefunction(getattr(ClientInterface, n)) for n in OPS[1:])
    with pytest.raises(TypeError):
        ClientInterface()
    for name in OPS:
        with pytest.raises(TypeError):
            subclass(skip=name)()
    subclass()()


async def test_base_bodies():
    c = subclass()()
    with pytest.raises(NotImplementedError) as info:
        ClientInterface.init(c)
    assert info.value.args == ()
    coro = ClientInterface.make(c, "r", "e", {})
    with pytest.raises(NotImplementedError):
        await coro
    ClientInterface.close(c).close()  # created, never awaited: nothing raised
    with pytest.raises(NotImplementedError):
        await ClientInterface.step(c, action=1)


@pytest.mark.parametrize("args, name, got", [
    ((None, "e", {}), "run_id", "NoneType"),
    (("r", 1, {}), "env_id", "int"),
    (("r", "e", None), "env_init", "NoneType"),
])
def test_make_checks_arguments_at_the_call(args, name, got):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type .*got {got}"):
        ClientInterface.make(subclass()(), *args)
