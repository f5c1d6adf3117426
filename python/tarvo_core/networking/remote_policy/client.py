"""A remote policy client over Redis streams.

Requests go to the service's compute and update streams with a fresh correlation id; the reply
is the entry of the output stream that carries the same id. Every wait is bounded by the
configuration's `timeout`.
"""
import asyncio
import json
import time
import uuid
from typing import Any, Dict, Optional

import redis.asyncio as aredis

from tarvo_core.networking.remote_policy.callerfacade import ClientInterface
from tarvo_core.networking.remote_policy.client_config import ClientConfig

NOT_CONNECTED = "Remote policy client not connected: await make() first"


def _text(v):
    return v.decode("utf-8", "replace") if isinstance(v, bytes) else v


class RemotePolicyClient(ClientInterface):
    """The caller's end of one policy served by the remote policy service."""

    def __init__(self, policy_id: str, config: Optional[ClientConfig] = None) -> None:
        self.policy_id = policy_id
        self.config = config if config is not None else ClientConfig()
        self.remote_url: Optional[str] = None
        self._redis: Optional[aredis.Redis] = None
        self._reset_state()

    def _reset_state(self) -> None:
        self.model_path: Optional[str] = None
        self.actions = 0
        self.last_action_at: Optional[float] = None

    @property
    def connected(self) -> bool:
        return self._redis is not None

    async def make(self, remote_url: str) -> None:
        if self._redis is not None:
            await self.close()
        timeout = self.config.timeout
        client = aredis.from_url(remote_url, socket_connect_timeout=timeout)
        attempts = max(0, int(self.config.max_retries)) + 1
        try:
            for n in range(attempts):
                try:
                    async with asyncio.timeout(timeout):
                        await client.ping()
                    break
                except (OSError, TimeoutError, aredis.ConnectionError):
                    if n + 1 == attempts:
                        raise
                    await asyncio.sleep(min(0.1 * 2 ** n, 2.0))
        except BaseException:
            await client.aclose()
            raise
        self._redis = client
        self.remote_url = remote_url

    async def close(self) -> None:
        client, self._redis = self._redis, None
        if client is not None:
            await client.aclose()

    async def _request(self, topic: str, payload: Dict[str, Any]) -> Dict[str, Any]:
        if self._redis is None:
            raise RuntimeError(NOT_CONNECTED)
        out = self.config.output_topic
        cid = uuid.uuid4().hex
        async with asyncio.timeout(self.config.timeout):
            last = await self._redis.xrevrange(out, count=1)
            after = _text(last[0][0]) if last else "0-0"
            await self._redis.xadd(topic, {"data": json.dumps(payload), "correlation_id": cid,
                                           "timestamp": str(time.time())})
            while True:
                got: Any = await self._redis.xread({out: after}, count=100, block=100)
                for _, entries in got:
                    for entry_id, fields in entries:
                        after = _text(entry_id)
                        if _text(fields.get(b"correlation_id")) == cid:
                            return json.loads(fields[b"data"])

    async def compute_action(self, inputs: Any) -> Dict[str, Any]:
        reply = await self._request(self.config.compute_action_topic, {"inputs": inputs})
        if "error" in reply:
            raise RuntimeError(reply["error"])
        self.actions += 1
        self.last_action_at = time.time()
        return reply

    async def update_policy(self, model_path: str) -> Dict[str, Any]:
        reply = await self._request(self.config.update_policy_topic, {"model_path": model_path})
        if reply.get("success"):
            self.model_path = model_path
        return reply

    async def get_policy_info(self) -> Dict[str, Any]:
        return {"policy_id": self.policy_id, "remote_url": self.remote_url,
                "connected": self.connected, "model_path": self.model_path,
                "actions": self.actions, "last_action_at": self.last_action_at}

    async def reset(self) -> Dict[str, Any]:
        self._reset_state()
        return {"policy_id": self.policy_id, "reset": True}
