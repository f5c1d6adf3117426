"""Simulator clients over gRPC or HTTP, and their factory.

Requests and responses travel as the wire bytes of the V1 messages, written and read by the wire
codec (no message object is built per call); values are encoded as Serializer.serialize and
decoded as Deserializer.deserialize would, and decoded dicts keep the order on the wire.
"""
import asyncio
import json
import re
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Type
from urllib.parse import urlsplit

import grpc

from tarvo_core.networking.deserializer import _message_from_wire
from tarvo_core.networking.exception import TarvoException
from tarvo_core.networking.grpc import open_channel_async
from tarvo_core.networking.serializer import _message_to_wire
from tarvo_core.networking.wiretools import _masked_error, _masked_url
from tarvo_core.networking.sim.callerfacade import ClientInterface
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb
from tarvo_core.settings import settings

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
_RESPONSES = {kind: response for kind, (_, response) in _KINDS.items()}
SERVICE = pb.DESCRIPTOR.services_by_name["Simulator"].full_name
EMPTY = b""  # the bytes of a request without fields
# The largest HTTP request the server takes; the client's limit on replies is the setting
# TARVO_SIM_HTTP_MAX_REPLY_BYTES.
MAX_BODY_BYTES = 1024 ** 2


def _remote_failure(text, fallback_type: str) -> TarvoException:
    """The TarvoException a server sent as JSON text, or one describing an unexpected reply."""
    try:
        data = json.loads(text)
        if isinstance(data, dict) and "error_type" in data:
            return TarvoException.from_json(data)
    except (TypeError, ValueError, RecursionError):  # RecursionError: JSON nested too deep
        pass
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return TarvoException(error_type=fallback_type, error_message=str(text), stack_trace="")


def _over_limit(what: str, kind: str, size: Optional[int], limit: int, whose: str,
                setting: str = "") -> TarvoException:
    shown = "over" if size is None else f"{size} bytes, over"
    named = f" ({setting})" if setting else ""
    return TarvoException(
        error_type="ValueError", stack_trace="",
        error_message=f"The {kind} {what} is {shown} the {limit} bytes {whose}{named}")


def request_too_large(kind: str, size: Optional[int], limit: int) -> TarvoException:
    """The failure of a `kind` request of `size` bytes (None: not known) over the `limit` bytes
    the server takes; the same on both transports."""
    return _over_limit("request", kind, size, limit,
                       "a request to the simulator server may have")


def reply_too_large(kind: str, size: Optional[int], limit: int,
                    setting: str = "") -> TarvoException:
    """The failure of a `kind` reply of `size` bytes (None: not known) over the `limit` bytes
    the client takes, naming the `setting` that sets the limit (if any)."""
    return _over_limit("reply", kind, size, limit,
                       "a reply from the simulator server may have", setting)


REPLY_SETTING = "TARVO_SIM_HTTP_MAX_REPLY_BYTES"

# gRPC's details for a message over its receiver's limit: "<side>: Received message larger than
# max (<size> vs. <limit>)".
_GRPC_TOO_LARGE = re.compile(r"(SERVER|CLIENT): Received message larger than max "
                             r"\((\d+) vs\. (\d+)\)")


def _grpc_failure(e: "grpc.aio.AioRpcError", kind: str) -> BaseException:
    """What a failed gRPC call raises: the server's TarvoException for ABORTED, the size
    failures as TarvoException too (as over HTTP), any other failure as it is."""
    if e.code() == grpc.StatusCode.ABORTED:
        return _remote_failure(e.details(), "Exception")
    if e.code() == grpc.StatusCode.RESOURCE_EXHAUSTED:
        m = _GRPC_TOO_LARGE.search(e.details() or "")
        if m is not None:
            side, size, limit = m.group(1), int(m.group(2)), int(m.group(3))
            if side == "SERVER":
                return request_too_large(kind, size, limit)
            return reply_too_large(kind, size, limit)
    return e


async def _read_bounded(r, kind: str) -> bytes:
    """The body of the reply `r` to a `kind` request, refused by its declared length before
    reading and by what has arrived while reading (a chunked reply declares none)."""
    limit = settings.TARVO_SIM_HTTP_MAX_REPLY_BYTES
    if r.content_length is not None and r.content_length > limit:
        raise reply_too_large(kind, r.content_length, limit, REPLY_SETTING)
    parts: List[bytes] = []
    size = 0
    while True:
        # Whole chunks as they arrived (no slice copied out of them); one join at the end,
        # which hands a lone chunk back as it is.
        chunk = await r.content.readany()
        if not chunk:
            return b"".join(parts)
        size += len(chunk)
        if size > limit:
            raise reply_too_large(kind, None, limit, REPLY_SETTING)
        parts.append(chunk)


# What _grpc_port and the HTTP address's parse give for a port text that is no port number.
_NOT_A_PORT = -1
# gRPC targets whose text after the last ":" is no TCP port (a socket's path, a vsock port).
_PORTLESS_TARGETS = ("unix:", "unix-abstract:", "vsock:")
_PORT_TEXT = re.compile(r":([+-]?[0-9]+)\Z")


def _grpc_port(address: str) -> Optional[int]:
    """The port of the gRPC target `address` ("host:port", "dns:///host:port", ...):
    _NOT_A_PORT for a number outside 0 to 65535, None when the target names no TCP port in
    digits (gRPC's default port then, or a name it resolves itself)."""
    if address.startswith(_PORTLESS_TARGETS):
        return None
    m = _PORT_TEXT.search(address)
    if m is None:
        return None
    digits = m.group(1)
    # Sized before int(): a text of thousands of digits is no port either.
    if not digits.isdigit() or len(digits) > 5 or int(digits) > 65535:
        return _NOT_A_PORT
    return int(digits)


def _refuse_port(address: str, port: Optional[int]) -> None:
    """Refuses `address` at once, before any connection is tried, when its `port` is no port
    number (_NOT_A_PORT) or 0, where no server listens (a connection there would go to no
    port, or over HTTP to the scheme's); the same on both transports."""
    if port == _NOT_A_PORT:
        raise ValueError(f"Invalid simulator address {_masked_url(address)}: its port is not a "
                         "number from 0 to 65535")
    if port == 0:
        raise ValueError(f"Invalid simulator address {_masked_url(address)}: its port is 0, "
                         "where no server listens")


class Client(ClientInterface):
    """The caller's end of a simulator served by GrpcServer or HttpServer.

    `init` connects (waiting at most `timeout` seconds); with `init_client` true the first call
    connects by itself when `init` was not awaited.

    Every operation sends one request to the server and awaits its answer. A failure that the
    server reports (a gRPC call ended with status ABORTED, an HTTP answer other than 200) is
    raised as the TarvoException it sent, with the simulator's error type, message and trace; an
    answer that holds no such record gives a TarvoException of type "Exception" (gRPC) or
    "HTTP <status>" with the answer's text as its message. A request over the server's size
    limit (gRPC 4 MiB, HTTP 1 MiB) is raised as a TarvoException of type "ValueError" whose
    message names the request, its size and the limit, on both transports, and so is a reply
    over the client's (gRPC 4 MiB, HTTP the setting TARVO_SIM_HTTP_MAX_REPLY_BYTES). Other
    gRPC failures are raised as grpc.aio.AioRpcError.

    Args:
        run_id (str): the run's id, kept as `run_id` (`make` may replace it).
        sim_id (str): the simulator's id, kept as `sim_id`.
        env_id (str): the environment id that `make` sends when it is given none.
        address (str): the server's "host:port"; for HTTP also a URL, "http://host:port" when
            it has no scheme.
        env_init (dict, optional): the initialisation values that `make` sends when it is given
            none; an empty mapping when not given.
        init_client (bool): whether a call made before `init` connects first; when false such a
            call raises RuntimeError. Defaults to True.
        protocol (str): "grpc" (the default) or "http".
        timeout (int): the seconds `init` waits for the server. Defaults to 10.

    Raises:
        ValueError: for another protocol.
    """

    def __init__(self, run_id: str, sim_id: str, env_id: str, address: str,
                 env_init: Optional[Dict[str, Any]] = None, init_client: bool = True,
                 protocol: str = "grpc", timeout: int = 10) -> None:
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
        self._calls: Optional[Dict[str, Any]] = None  # kind -> unary call carrying bytes
        self._session: Optional["aiohttp.ClientSession"] = None
        self._url: Optional[str] = None

    @property
    def connected(self) -> bool:
        """Whether the client holds a connection: `init` has connected it and `disconnect` has
        not let it go since."""
        return self._calls is not None or self._session is not None

    async def init(self) -> None:
        """Connects to the server; does nothing when the client is connected already.

        Over gRPC it opens a channel and waits until it is ready; over HTTP it checks that the
        server accepts a TCP connection, then opens the session the calls use.

        Raises:
            ValueError: at once, before any connection is tried, when the address's port is
                not a number from 1 to 65535 (0 included: no server listens there), alike on
                both transports.
            TimeoutError: when the server does not answer within `timeout` seconds.
            OSError: when the HTTP server refuses the connection.
        """
        if self.connected:
            return
        if self.protocol == "grpc":
            _refuse_port(self.address, _grpc_port(self.address))
            channel = await open_channel_async(self.address, self.timeout)
            self._channel = channel
            self._calls = {kind: channel.unary_unary(f"/{SERVICE}/{method}")
                           for kind, (method, _) in _KINDS.items()}
            return
        import aiohttp
        url = self.address if "://" in self.address else f"http://{self.address}"
        parts = urlsplit(url)
        try:
            host, port = parts.hostname, parts.port
        except ValueError:
            host, port = None, _NOT_A_PORT
        # The parser's own text quotes what it took for the port, which may be a piece of the
        # password: raised outside the handler, that error is no part of the chain.
        _refuse_port(url, port)
        if port is None:
            port = 80
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection(host, port), self.timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"HTTP connection to {host}:{port} not made within "
                               f"{self.timeout} s") from None
        writer.close()
        self._url = url.rstrip("/")
        # Bodies are read as sent: a compressed reply would be inflated past the size check.
        self._session = aiohttp.ClientSession(auto_decompress=False,
                                              headers={"Accept-Encoding": "identity"})

    async def disconnect(self) -> None:
        """Closes the connection (the gRPC channel, the HTTP session); afterwards a call
        connects again, as before `init`. The simulator's environment is not closed (`close`
        does that)."""
        channel, self._channel, self._calls = self._channel, None, None
        session, self._session = self._session, None
        if channel is not None:
            await channel.close()
        if session is not None:
            await session.close()

    async def _call(self, kind: str, request: bytes) -> tuple:
        """Sends the request bytes of `kind`; the response's field values."""
        calls = self._calls
        if calls is None and self._session is None:
            if not self.init_client:
                raise RuntimeError(NOT_INITIALIZED)
            await self.init()
            calls = self._calls
        if calls is not None:
            try:
                body = await calls[kind](request)
            except grpc.aio.AioRpcError as e:
                failure = _grpc_failure(e, kind)
                if failure is e:
                    raise
                raise failure from None
            return _message_from_wire(_RESPONSES[kind], body)
        assert self._session is not None
        import aiohttp
        url = f"{self._url}/{kind}"
        masked: Optional[BaseException] = None
        try:
            async with self._session.post(url, data=request) as r:
                body = await _read_bounded(r, kind)
                if r.status == 200:
                    return _message_from_wire(_RESPONSES[kind], body)
        except aiohttp.ClientError as e:
            # aiohttp's texts quote the address (a response error's, its request's headers too).
            masked = _masked_error(e, url)
            if masked is e:
                raise
        if masked is not None:
            raise masked  # raised outside the handler: the original stays out of the chain
        raise _remote_failure(body, f"HTTP {r.status}")

    async def make(self, run_id: Optional[str] = None, env_id: Optional[str] = None,
                   env_init: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        """Has the simulator make its environment (the factory's values by default); returns
        the environment specification as a dictionary."""
        if run_id is not None:
            self.run_id = run_id
        env_id = self.env_id if env_id is None else env_id
        env_init = self.env_init if env_init is None else env_init
        request = _message_to_wire(pb.MakeRequest, (env_id, env_init))
        return (await self._call("make", request))[0]

    async def sensor_space_info(self) -> Any:
        """The simulator's sensor (observation) space, as a gymnasium space."""
        return (await self._call("sensor_space_info", EMPTY))[0]

    async def action_space_info(self) -> Any:
        """The simulator's action space, as a gymnasium space."""
        return (await self._call("action_space_info", EMPTY))[0]

    async def action_space_sample(self) -> Any:
        """A sample of the simulator's action space, as its server sends it: a list of samples
        (a single sample comes as a list of one)."""
        return (await self._call("action_space_sample", EMPTY))[0]

    async def reset(self) -> Tuple[Any, Dict[str, Any]]:
        """Resets the simulator's environment.

        Returns:
            tuple: (observation, info).
        """
        sensors, info = await self._call("reset", EMPTY)
        return sensors, info

    async def step(self, action: Any) -> Tuple[Any, float, bool, bool, Dict[str, Any]]:
        """Steps the simulator's environment with `action` (any value the wire codec encodes).

        Returns:
            tuple: (observation, reward, terminated, truncated, info).
        """
        return await self._call("step", _message_to_wire(pb.StepRequest, (action,)))

    async def close(self) -> None:
        """Has the simulator close its environment; the connection stays open (`disconnect`
        closes it)."""
        await self._call("close", EMPTY)

    async def set_scenario(self, scenario: Any) -> None:
        """Sends `scenario` (a value the wire codec encodes) to the simulator, whose server hands
        it on as a Scenario."""
        await self._call("set_scenario", _message_to_wire(pb.SetScenarioRequest, (scenario,)))

    async def get_scenario(self) -> Any:
        """The simulator's current scenario, as its `get_scenario` gives it."""
        return (await self._call("get_scenario", EMPTY))[0]

    async def get_render(self, render_mode: Optional[str] = None) -> Any:
        """The simulator's render (an image value) for `render_mode`; with None the request
        names no mode and the simulator's `get_render` is given None."""
        return (await self._call("get_render",
                                 _message_to_wire(pb.GetRenderRequest, (render_mode,))))[0]

    async def get_mappings(self) -> Any:
        """The simulator's mappings: {"action_space": ..., "sensor_space": ...}, each {"space":
        the space, "mappings": its flat variable description}, as the simulator's
        `get_mappings` gives them."""
        return (await self._call("get_mappings", EMPTY))[0]


def make(run_id: str, sim_id: str, env_id: str, address: str, env_init: Dict[str, Any],
         init_client: bool = True, protocol: str = "grpc") -> Client:
    """A client for the simulator at `address` over `protocol` ("grpc" or "http"); not yet
    connected: await its `init`."""
    return Client(run_id, sim_id, env_id, address, env_init, init_client=init_client,
                  protocol=protocol)
