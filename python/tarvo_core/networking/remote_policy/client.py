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
    """The caller's end of one policy served by the remote policy service.

    Await `make` to connect before the requests (`compute_action`, `update_policy`); the client
    also counts the actions it obtained and remembers the model it had loaded.

    Args:
        policy_id (str): the policy's id, reported by `get_policy_info`.
        config (ClientConfig, optional): the streams and the time limits; the defaults of
            `ClientConfig` when not given.

    Example:
        >>> import asyncio
        >>> client = RemotePolicyClient("pilot")
        >>> info = asyncio.run(client.get_policy_info())
        >>> info["policy_id"], info["connected"], info["actions"]
        ('pilot', False, 0)
    """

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
        """Whether `make` has connected the client and `close` has not closed it since."""
        return self._redis is not None

    async def make(self, remote_url: str) -> None:
        """Connects to the Redis server of the policy service at `remote_url`, closing the
        client's previous connection first.

        The connection is checked with a PING; on a connection failure or a time-out the attempt
        is made again, `config.max_retries` times more at most, after a pause that doubles from
        0.1 s up to 2 s. Each attempt waits at most `config.timeout` seconds.

        Args:
            remote_url (str): the server's URL ("redis://host:port"), kept as `remote_url`.

        Raises:
            OSError, TimeoutError, redis.ConnectionError: the failure of the last attempt.
            ValueError: when `remote_url` is not a Redis URL.
        """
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
        """Closes the connection; does nothing when the client is not connected. The policy
        state (model, action count) is kept."""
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
        """The policy's action for `inputs`: sends {"inputs": inputs} to the compute stream and
        returns the service's reply, counting the action (`actions`, `last_action_at`).

        Args:
            inputs: the policy's inputs, a value the JSON encoder serialises.

        Returns:
            dict: the reply, as the service wrote it.

        Raises:
            RuntimeError: when the client is not connected, or with the reply's "error" text when
                the service reports one.
            TimeoutError: when no reply arrives within `config.timeout` seconds.
            TypeError: when `inputs` cannot be written as JSON.
        """
        reply = await self._request(self.config.compute_action_topic, {"inputs": inputs})
        if "error" in reply:
            raise RuntimeError(reply["error"])
        self.actions += 1
        self.last_action_at = time.time()
        return reply

    async def update_policy(self, model_path: str) -> Dict[str, Any]:
        """Has the service load the model at `model_path`: sends {"model_path": model_path} to
        the update stream and returns the service's reply; a reply whose "success" is true makes
        `model_path` the client's model.

        Raises:
            RuntimeError: when the client is not connected.
            TimeoutError: when no reply arrives within `config.timeout` seconds.
        """
        reply = await self._request(self.config.update_policy_topic, {"model_path": model_path})
        if reply.get("success"):
            self.model_path = model_path
        return reply

    async def get_policy_info(self) -> Dict[str, Any]:
        """What the client knows of its policy, without asking the service: a mapping of
        "policy_id", "remote_url", "connected", "model_path", "actions" (the number of actions
        obtained) and "last_action_at" (the wall-clock time of the last one, or None)."""
        return {"policy_id": self.policy_id, "remote_url": self.remote_url,
                "connected": self.connected, "model_path": self.model_path,
                "actions": self.actions, "last_action_at": self.last_action_at}

    async def reset(self) -> Dict[str, Any]:
        """Forgets the per-policy state (the model, the action count and the time of the last
        action); the connection stays. Returns {"policy_id": the id, "reset": True}."""
        self._reset_state()
        return {"policy_id": self.policy_id, "reset": True}
