"""The remote policy manager against the same operations written as `async def`: one action
through a client that never suspends (driven by send(None)), and an update of 100 policies
gathered on an event loop.

Reference: the manager's operations as `async def` methods, each public one checking its
arguments once and reading the client table directly (no second checked coroutine per call), the
fan-out one asyncio.gather of one coroutine per policy. The action and the update results are
checked equal before timing.

The compute_action row awaits one Python coroutine from native code, which costs more than
Python's own await of it; why it can sit at or below 1.0: bench/profiles/below-one.md."""
import asyncio

from benchutil import Looped, Sent, drive, same
from tarvo_core.networking.remote_policy.client_config import ClientConfig
from tarvo_core.networking.remote_policy.decisionfleet import RemotePolicyMgr


class _Client:
    async def compute_action(self, inputs):
        return inputs

    async def update_policy(self, model_path):
        return {"success": True, "model_path": model_path}


def _refused(name, value):
    return TypeError(f"Argument '{name}' has incorrect type (expected str, got "
                     f"{type(value).__name__})")


class _PyMgr:
    """The per-policy calls and the update fan-out as Python code. Every public operation
    refuses a policy id (and a model path) that is not exactly a str, as the manager's do; the
    check runs in the coroutine's body, the cheapest place for it in Python."""

    def __init__(self, config):
        self.config = config
        self._clients = {}
        self._client_configs = {}

    async def get_policy(self, policy_id):
        if type(policy_id) is not str:
            raise _refused("policy_id", policy_id)
        return self._clients.get(policy_id)

    async def compute_action(self, policy_id, inputs):
        if type(policy_id) is not str:
            raise _refused("policy_id", policy_id)
        client = self._clients.get(policy_id)
        if client is None:
            raise ValueError(f"Policy {policy_id} not found")
        return await client.compute_action(inputs)

    async def _update(self, policy_id, model_path):
        client = self._clients.get(policy_id)
        if client is None:
            raise ValueError(f"Policy {policy_id} not found")
        result = await client.update_policy(model_path)
        if result is not None and type(result) is not dict:
            raise TypeError(f"Expected dict, got {type(result).__name__}")
        return result

    async def update_policy(self, policy_id, model_path):
        if type(policy_id) is not str:
            raise _refused("policy_id", policy_id)
        if type(model_path) is not str:
            raise _refused("model_path", model_path)
        return await self._update(policy_id, model_path)

    async def _update_single_policy(self, policy_id, model_path):
        if type(policy_id) is not str:
            raise _refused("policy_id", policy_id)
        if type(model_path) is not str:
            raise _refused("model_path", model_path)
        try:
            return await self._update(policy_id, model_path)
        except Exception as e:
            return {"success": False, "message": str(e), "model_path": model_path}

    async def update_all_policies(self, model_path):
        if type(model_path) is not str:
            raise _refused("model_path", model_path)
        results = {}
        ids = list(self._clients.keys())
        calls = [self._update_single_policy(i, model_path) for i in ids]
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        for policy_id, outcome in zip(ids, outcomes):
            if isinstance(outcome, Exception):
                results[policy_id] = {"success": False, "message": str(outcome),
                                      "model_path": model_path}
            else:
                results[policy_id] = outcome
        return results


def _with_clients(mgr, n):
    for i in range(n):
        mgr._clients[f"policy-{i}"] = _Client()
        mgr._client_configs[f"policy-{i}"] = mgr.config
    return mgr


_cfg = ClientConfig()
_one, _one_ref = _with_clients(RemotePolicyMgr(_cfg), 1), _with_clients(_PyMgr(_cfg), 1)
_many, _many_ref = _with_clients(RemotePolicyMgr(_cfg), 100), _with_clients(_PyMgr(_cfg), 100)
_loop = asyncio.new_event_loop()
_inputs = {"sensors": [1.0, 0.0, 0.0]}
assert same(drive(_one.compute_action("policy-0", _inputs)),
            drive(_one_ref.compute_action("policy-0", _inputs)))
assert same(_loop.run_until_complete(_many.update_all_policies("/m")),
            _loop.run_until_complete(_many_ref.update_all_policies("/m")))

CASES = [
    ("decisionfleet compute_action (client never suspends)",
     Sent(_one.compute_action, "policy-0", _inputs),
     Sent(_one_ref.compute_action, "policy-0", _inputs)),
    ("decisionfleet update_all_policies over 100 clients",
     Looped(_many.update_all_policies, "/m", loop=_loop),
     Looped(_many_ref.update_all_policies, "/m", loop=_loop)),
]
