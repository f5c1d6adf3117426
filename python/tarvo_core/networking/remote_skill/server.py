"""Remote skill servers: a teacher answering remote implementation calls over HTTP or gRPC.

A call is one JSON object {"method", "params"} whose params are Base64 texts of DataType
messages; the answer is {"result": Base64 of the DataType of the return value} or {"error": text}.
Over HTTP the object is the body of a POST (any path); over gRPC it is the bytes of the one unary
method CALL_METHOD.
"""
import base64
import importlib.util
import inspect
import json
from typing import Any, Optional

import grpc
from aiohttp import web

from tarvo_core.networking.deserializer import Deserializer
from tarvo_core.networking.serializer import Serializer
from tarvo_core.networking.sim import server as _sim_server
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

PROTOCOLS = ("grpc", "http")
SERVICE = "tarvo.remote_skill.RemoteSkill"
CALL_METHOD = f"/{SERVICE}/Call"
# The operations a caller may name: those of the remote implementation proxies.
METHODS = frozenset({
    "compute_reward", "compute_success_criteria", "compute_termination", "compute_action_mask",
    "transform_action", "transform_sensors", "filtered_sensor_space", "is_compute_done",
    "compute_action", "compute_selection",
})


def encode_value(value: Any) -> str:
    """Base64 text of the DataType holding `value` (a space goes into its `space` member)."""
    message = Serializer.serialize(value)
    if not isinstance(message, pb.DataType):
        message = pb.DataType(space=Serializer.serialize_space_wrap_in_space(value))
    return base64.b64encode(message.SerializeToString()).decode("ascii")


def decode_value(text: str) -> Any:
    """The value that the Base64 text of a DataType message holds: the reverse of
    `encode_value`.

    Raises:
        binascii.Error: when `text` is not Base64.
        google.protobuf.message.DecodeError: when the bytes are no DataType message.

    Example:
        >>> decode_value(encode_value({"speed": 1.5}))
        {'speed': 1.5}
    """
    message = pb.DataType()
    message.ParseFromString(base64.b64decode(text))
    return Deserializer.deserialize(message)


def _is_url(path: str) -> bool:
    return "://" in path


def _teacher_class(path: str) -> Any:
    """The one SkillTeacher subclass that the script at `path` defines."""
    from tarvo_core.agent.skill.abilitytutor import SkillTeacher
    spec = importlib.util.spec_from_file_location(f"_tarvo_skill_{abs(hash(path))}", path)
    if spec is None or spec.loader is None:
        raise ValueError(f"Not a Python file: '{path}'")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    found = [v for v in vars(module).values()
             if isinstance(v, type) and issubclass(v, SkillTeacher) and v is not SkillTeacher
             and v.__module__ == module.__name__]
    if len(found) != 1:
        raise ValueError(f"Expected one SkillTeacher subclass in '{path}', found {len(found)}")
    return found[0]


class RemoteSkillServer:
    """Serves the teacher at `path` (a .py file, or a plugin URL loaded through ServerImpl).

    A .py file must define exactly one SkillTeacher subclass, which is instantiated without
    arguments when the server starts. Only the operations of the remote implementation proxies
    (`METHODS`) can be called.

    Args:
        path (str): the teacher's script, or the plugin's URL.
        host (str), port (int): where the server listens; 0 for a port the system picks.
            `port` is the port it listens on once it has started.
        config: kept as `config`; not read.
        protocol (str): "grpc" (the default) or "http".

    Raises:
        TypeError: when `port` is no int (a bool, a float, a text), naming it.
        ValueError: for another protocol, or a port outside 0 to 65535 (naming it).
    """

    def __init__(self, path: str, host: str, port: int, config: Any = None,
                 protocol: str = "grpc") -> None:
        if protocol not in PROTOCOLS:
            raise ValueError(f"Unsupported protocol: {protocol!r} (expected 'grpc' or 'http')")
        self.path, self.host, self.port = path, host, _sim_server.checked_port(port)
        self.config, self.protocol = config, protocol
        self.impl: Any = None
        self._server: Any = None
        self._calls: set = set()

    async def _load(self) -> Any:
        if _is_url(self.path):
            from tarvo_core.networking.remote_skill.isolation_server.hostbody import ServerImpl
            impl = ServerImpl()
            await impl.make(self.path)
            return impl
        return _teacher_class(self.path)()

    async def call(self, body: bytes) -> dict:
        """Answers one call object (JSON bytes) with its reply object."""
        try:
            request = json.loads(body)
            method, params = request["method"], request["params"]
            if method not in METHODS:
                raise ValueError(f"Unknown method: {method!r}")
            args = [decode_value(p) for p in params]
            result = getattr(self.impl, method)(*args)
            if inspect.isawaitable(result):
                result = await result
            return {"result": encode_value(result)}
        except Exception as e:
            return {"error": f"{type(e).__name__}: {e}"}

    async def _http(self, request: web.Request) -> web.Response:
        reply = await self.call(await request.read())
        return web.json_response(reply, status=500 if "error" in reply else 200)

    async def _grpc(self, request: bytes, context: Any) -> bytes:
        return json.dumps(await self.call(request)).encode()

    async def start(self) -> None:
        """Loads the teacher and starts listening; serving goes on on the running loop.

        Once it listens, `port` is the port it listens on (the one the system picked for 0).

        Raises:
            TypeError, ValueError: when `port`, set since construction, is not a port number
                (an int from 0 to 65535), before anything loads.
        """
        port = _sim_server.checked_port(self.port)
        self.impl = await self._load()
        if self.protocol == "http":
            app = web.Application()
            app.router.add_post("/{tail:.*}", _sim_server.tracked(self._http, self._calls))
            # Calls in progress are cancelled by stop() itself, after its grace.
            runner = await _sim_server.start_app(app, self.host, port)
            self._server, self.port = runner, runner.addresses[0][1]
        else:
            # Without port reuse, so that an address another server listens on is refused, as
            # it is over HTTP.
            server = grpc.aio.server(options=(("grpc.so_reuseport", 0),))
            server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
                SERVICE, {"Call": grpc.unary_unary_rpc_method_handler(self._grpc)}),))
            port = server.add_insecure_port(f"{self.host}:{port}")
            await server.start()
            self._server, self.port = server, port

    async def stop(self, grace: Optional[float] = None) -> None:
        """Stops serving and releases the address; does nothing when the server is not
        serving.

        It stops taking calls first; calls in progress (one the teacher has not answered yet,
        say) get `grace` seconds to finish, and those still running then are cancelled: the
        teacher's coroutine gets CancelledError and the caller's call fails. It returns once
        they have ended (over HTTP, at most one second after their cancellation), on both
        protocols alike.

        Args:
            grace (float, optional): the seconds that calls in progress get to finish; None
                cancels them at once.
        """
        server, self._server = self._server, None
        if server is None:
            return
        if isinstance(server, web.AppRunner):
            await _sim_server.stop_app(server, self._calls, grace)
        else:
            await server.stop(grace)


def make_from_remote_skill_path(path: str, host: str, port: int, config: Any = None,
                                protocol: str = "grpc") -> RemoteSkillServer:
    """The server of the remote skill at `path`; `await server.start()` starts it."""
    return RemoteSkillServer(path, host, port, config, protocol)


async def make_in_process(path: str, host: str, port: int, env_init: dict,
                          protocol: str = "grpc") -> Optional[_sim_server._InProcess]:
    """Serves the component the script at `path` defines (its first ServerTarvo subclass) at
    host:port over the simulator transports; the handle's `terminate` stops it."""
    return await _sim_server.make_in_process(path, host, port, env_init, protocol=protocol)
