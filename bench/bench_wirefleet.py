"""The network manager's call surface over a simulator manager holding 1,000 targets, against
the same surface written in Python (same manager, same coroutine runner): a plain method
(get_sims) and a coroutine run to completion (sim_set_status_all).

Reference: as ours, it runs the method inline while `_call_method` is the class's own (neither a
subclass nor the instance replaced it) and goes through `self._call_method` otherwise."""
import inspect

from benchutil import Call
from tarvo_core.config.runbook import TrainerConfig
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.wirefleet import NetworkMgr
from tarvo_core.utils import coroutinetools


class _Target(SimStrategy):
    pass


_MISSING = object()


class _PyNetworkMgr:
    """The call surface as Python code, over the managers of a built NetworkMgr."""

    def __init__(self, net):
        self.emufleet = net.emufleet

    def call_emufleet(self, method_name, *args, **kwargs):
        if not isinstance(method_name, str):
            raise TypeError("method_name")
        attr = getattr(self.emufleet, method_name, _MISSING)
        if attr is _MISSING:
            raise ValueError(f"Method {method_name} does not exist on SimMgr")
        if type(self)._call_method is _OWN_CALL_METHOD and "_call_method" not in self.__dict__:
            code = getattr(getattr(attr, "__func__", attr), "__code__", None)
            if code is not None and code.co_flags & inspect.CO_COROUTINE:
                return coroutinetools.async_to_sync(attr)(*args, **kwargs)
            return attr(*args, **kwargs)
        return self._call_method(attr, *args, **kwargs)

    def _call_method(self, attr, *args, **kwargs):
        # What inspect.iscoroutinefunction answers, read off the code flags (a bound method's
        # function first), without inspect's general unwrapping on every call.
        code = getattr(getattr(attr, "__func__", attr), "__code__", None)
        if code is not None and code.co_flags & inspect.CO_COROUTINE:
            return coroutinetools.async_to_sync(attr)(*args, **kwargs)
        return attr(*args, **kwargs)


_OWN_CALL_METHOD = _PyNetworkMgr._call_method
_net = NetworkMgr(TrainerConfig())
_net.stop_watchdogs()
_net.emufleet.sims = {f"sim-{i:010x}": _Target() for i in range(1000)}
_ref = _PyNetworkMgr(_net)
_S = SimStatus.SIM_CLIENT_DISCONNECTED
for _name in ("get_sims", "sim_set_status_all"):  # the flags answer what inspect answers
    _attr = getattr(_net.emufleet, _name)
    _code = getattr(getattr(_attr, "__func__", _attr), "__code__", None)
    assert bool(_code.co_flags & inspect.CO_COROUTINE) is inspect.iscoroutinefunction(_attr)
assert _net.call_emufleet("get_sims") == _ref.call_emufleet("get_sims")

CASES = [
    ("wirefleet call_emufleet('get_sims') over 1,000", Call(_net.call_emufleet, "get_sims"),
     Call(_ref.call_emufleet, "get_sims")),
    ("wirefleet call_emufleet('sim_set_status_all') over 1,000",
     Call(_net.call_emufleet, "sim_set_status_all", _S),
     Call(_ref.call_emufleet, "sim_set_status_all", _S)),
]
