"""Simulator clients over gRPC or HTTP, and their factory."""
import asyncio
import json
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Type
from urllib.parse import urlsplit

import grpc

from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.exception import TarvoException
from tarvo_core.networking.grpc import open_channel_async
from tarvo_core.networking.serializer import Serializer
from tarvo_core.networking.sim.callerfacade import ClientInterface
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb
from tarvo_core.proto.quorvanel.v1 import main_pb2_grpc as pb_grpc

if TYPE_CHECKING:
    import aiohttp

PROTOCOLS = ("grpc", "http")
NOT_INITIALIZED = "Client not initialized: await init() first"

# handler name -> (RPC method name, response message)
_KINDS: Dict[str, Tuple[str, Type[Any]]] = {
    "make": ("Make", pb.MakeResponse),
    "sensor_space_info": ("SensorSpaceInfo", pb.SensorSpaceInfoResponse),
    "action_space_info": ("ActionSpaceInfo", pb.ActionSpaceInfoResponse),
    "action_space_sample": ("ActionSpaceSample", pb.ActionSpaceSampleResponse),
    "reset": ("Reset", pb.ResetResponse),
    "step": ("Step", pb.StepResponse),
    "close": ("Close", pb.CloseResponse),
    "set_scenario": ("SetScenario", pb.SetScenarioResponse),
    "get_scenario": ("GetScenario", pb.GetScenarioResponse),
    "get_render": ("GetRender", pb.GetRenderResponse),
    "get_mappings": ("GetMappings", pb.GetMappingsResponse),
}


def _remote_failure(text, fallback_type: str) -> TarvoException:
    """The TarvoException a server sent as JSON text, or one describing an unexpected reply."""
    try:
        data = json.loads(text)
        if isinstance(data, dict) and "error_type" in data:
            return TarvoException.from_json(data)
    except (TypeError, ValueError):
        pass
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return TarvoException(error_type=fallback_type, error_message=str(text), stack_trace="")


class Client(ClientInterface):
    """The caller's end of a simulator served by GrpcServer or HttpServer.

    `init` connects (waiting at most `timeout` seconds); with `init_client` true the first call
    connects by itself when `init` was not awaited.
    """

    def __init__(self, run_id: str, sim_id: str, env_id: str, address: str,
                 env_init: Optional[Dict[str, Any]] = None, init_client: bool = True,
                 protocol: str = "grpc", timeout: int = 10):
        if protocol not in PROTOCOLS:
            raise ValueError(f"Unsupported protocol: {protocol!r} (expected 'grpc' or 'http')")
        self.run_id = run_id
        self.sim_id = sim_id
        self.env_id = env_id
        self.address = address
        self.env_init = {} if env_init is None else env_init
        self.init_client = init_client
        self.protocol = protocol
        self.timeout = timeout
        self._channel: Optional[grpc.aio.Channel] = None
        self._stub: Any = None
        self._session: Optional["aiohttp.ClientSession"] = None
        self._url: Optional[str] = None

    @property
    def connected(self) -> bool:
        return self._stub is not None or self._session is not None

    async def init(self) -> None:
        if self.connected:
            return
        if self.protocol == "grpc":
            self._channel = await open_channel_async(self.address, self.timeout)
            self._stub = pb_grpc.SimulatorStub(self._channel)
            return
        import aiohttp
        url = self.address if "://" in self.address else f"http://{self.address}"
        parts = urlsplit(url)
        _, writer = await asyncio.wait_for(
            asyncio.open_connection(parts.hostname, parts.port or 80), self.timeout)
        writer.close()
        self._url = url.rstrip("/")
        self._session = aiohttp.ClientSession()

    async def disconnect(self) -> None:
        channel, self._channel, self._stub = self._channel, None, None
        session, self._session = self._session, None
        if channel is not None:
            await channel.close()
        if session is not None:
            await session.close()

    async def _call(self, kind: str, request: Any) -> Any:
        if not self.connected:
            if not self.init_client:
                raise RuntimeError(NOT_INITIALIZED)
            await self.init()
        method, response_type = _KINDS[kind]
        if self._stub is not None:
            try:
                return await getattr(self._stub, method)(request)
            except grpc.aio.AioRpcError as e:
                if e.code() == grpc.StatusCode.ABORTED:
                    raise _remote_failure(e.details(), "Exception") from None
                raise
        assert self._session is not None
        async with self._session.post(f"{self._url}/{kind}",
                                      data=request.SerializeToString()) as r:
            body = await r.read()
            if r.status == 200:
                return response_type.FromString(body)
        raise _remote_failure(body, f"HTTP {r.status}")

    async def make(self, run_id: Optional[str] = None, env_id: Optional[str] = None,
                   env_init: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        """Has the simulator make its environment (the factory's values by default); returns
        the environment specification as a dictionary."""
        if run_id is not None:
            self.run_id = run_id
        env_id = self.env_id if env_id is None else env_id
        env_init = self.env_init if env_init is None else env_init
        r = await self._call("make", pb.MakeRequest(envId=env_id,
                                                    envInit=Serializer.serialize(env_init)))
        return Deserializer.deserialize(r.spec)

    async def sensor_space_info(self) -> Any:
        r = await self._call("sensor_space_info", pb.SensorSpaceInfoRequest())
        return Deserializer.deserialize(r.result)

    async def action_space_info(self) -> Any:
        r = await self._call("action_space_info", pb.ActionSpaceInfoRequest())
        return Deserializer.deserialize(r.result)

    async def action_space_sample(self) -> Any:
        r = await self._call("action_space_sample", pb.ActionSpaceSampleRequest())
        return Deserializer.deserialize(r.action)

    async def reset(self) -> Tuple[Any, Dict[str, Any]]:
        r = await self._call("reset", pb.ResetRequest())
        return Deserializer.deserialize(r.sensors), Deserializer.deserialize(r.info)

    async def step(self, action: Any) -> Tuple[Any, float, bool, bool, Dict[str, Any]]:
        r = await self._call("step", pb.StepRequest(action=Serializer.serialize(action)))
        return (Deserializer.deserialize(r.sensors), r.reward, r.terminated, r.truncated,
                Deserializer.deserialize(r.info))

    async def close(self) -> None:
        await self._call("close", pb.CloseRequest())

    async def set_scenario(self, scenario: Any) -> None:
        await self._call("set_scenario",
                         pb.SetScenarioRequest(scenario=Serializer.serialize(scenario)))

    async def get_scenario(self) -> Any:
        r = await self._call("get_scenario", pb.GetScenarioRequest())
        return Deserializer.deserialize(r.scenario)

    async def get_render(self, render_mode: Optional[str] = None) -> Any:
        r = await self._call("get_render", pb.GetRenderRequest(render_mode=render_mode))
        return Deserializer.deserialize(r.image)

    async def get_mappings(self) -> Any:
        r = await self._call("get_mappings", pb.GetMappingsRequest())
        return Deserializer.deserialize(r.mappings)


def make(run_id: str, sim_id: str, env_id: str, address: str, env_init: Dict[str, Any],
         init_client: bool = True, protocol: str = "grpc") -> Client:
    """A client for the simulator at `address` over `protocol` ("grpc" or "http"); not yet
    connected: await its `init`."""
    return Client(run_id, sim_id, env_id, address, env_init, init_client=init_client,
                  protocol=protocol)
