"""The gRPC and HTTP simulator servers: ServerBase served over grpc.aio or aiohttp.

Requests and responses travel as the wire bytes of the V1 messages. While a server's handler is
the one defined here (which delegates to ServerBase), the request's bytes go to
ServerBase._handle_wire, which reads and writes the values with the wire codec and builds no
message; a handler overridden in a subclass gets the request message and returns the response
message.
"""
import asyncio
import functools
import importlib.util
import json
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Optional

import grpc

from tarvo_core.networking._lazyexports import LazyModule
from tarvo_core.networking.exception import TarvoException
from tarvo_core.networking.grpc import abort_with_exception_async
from tarvo_core.networking.sim.client import MAX_BODY_BYTES, request_too_large
from tarvo_core.networking.sim.hostcore import ServerBase
from tarvo_core.networking.sim.http.faultcatcher import http_faultcatcher_async
# `port` as an int when a server can listen on it (0 to 65535, no bool, no float); TypeError or
# ValueError "Cannot listen on port <port>: ..." naming it otherwise.
from tarvo_core.networking.wiretools import _listen_port as checked_port
from tarvo_core.proto.quorvanel.v1 import main_pb2 as pb

if TYPE_CHECKING:
    from aiohttp import web
else:  # aiohttp loads with the first HTTP server; this name serves the annotations
    web = LazyModule("aiohttp.web")

# (handler name, RPC method name, request message), one per request kind.
KINDS = (
    ("make", "Make", pb.MakeRequest),
    ("sensor_space_info", "SensorSpaceInfo", pb.SensorSpaceInfoRequest),
    ("action_space_info", "ActionSpaceInfo", pb.ActionSpaceInfoRequest),
    ("action_space_sample", "ActionSpaceSample", pb.ActionSpaceSampleRequest),
    ("reset", "Reset", pb.ResetRequest),
    ("step", "Step", pb.StepRequest),
    ("close", "Close", pb.CloseRequest),
    ("set_scenario", "SetScenario", pb.SetScenarioRequest),
    ("get_scenario", "GetScenario", pb.GetScenarioRequest),
    ("get_render", "GetRender", pb.GetRenderRequest),
    ("get_mappings", "GetMappings", pb.GetMappingsRequest),
)
SERVICE = pb.DESCRIPTOR.services_by_name["Simulator"].full_name
NOT_A_PORT = "not a port number from 0 to 65535"
_BASE_HANDLERS = {name: getattr(ServerBase, name) for name, _, _ in KINDS}


class _Handlers(ServerBase):
    """Every request kind answered by the shared handler of ServerBase.

    The port is refused at construction unless it is one a server can listen on (the core
    would take 8080.5 as 8080 and True as 1): TypeError for a value that is no int (a bool, a
    float, a text), ValueError for an int outside 0 to 65535, naming the port.
    """

    if not TYPE_CHECKING:  # a type checker reads the core's signature, with its types
        def __init__(self, hostbody, host, port, *args, **kwargs):
            super().__init__(hostbody, host, checked_port(port), *args, **kwargs)

    async def make(self, req):
        return await super().make(req)

    async def sensor_space_info(self, req=None):
        return await super().sensor_space_info(req)

    async def action_space_info(self, req=None):
        return await super().action_space_info(req)

    async def action_space_sample(self, req=None):
        return await super().action_space_sample(req)

    async def reset(self, req=None):
        return await super().reset(req)

    async def step(self, req):
        return await super().step(req)

    async def close(self, req=None):
        return await super().close(req)

    async def set_scenario(self, req):
        return await super().set_scenario(req)

    async def get_scenario(self, req=None):
        return await super().get_scenario(req)

    async def get_render(self, req=None):
        return await super().get_render(req)

    async def get_mappings(self, req=None):
        return await super().get_mappings(req)


def _answer(server: ServerBase, name: str, request_type):
    """The request bytes -> response bytes coroutine function of the handler `name`: the wire
    handler while the server's handler is the one of _Handlers and ServerBase's own is in place,
    otherwise the server's handler with the request message."""
    handler = getattr(server, name)
    if (getattr(handler, "__func__", None) is getattr(_Handlers, name)
            and getattr(ServerBase, name) is _BASE_HANDLERS[name]):
        return functools.partial(server._handle_wire, name)

    async def answer(request: bytes) -> bytes:
        response = await handler(request_type.FromString(request))
        return response.SerializeToString()
    return answer


def _rpc(answer):
    async def call(request, context):
        try:
            return await answer(request)
        except Exception as e:
            # A simulator's own TarvoException keeps its type and message; details too long
            # for a header are cut.
            await abort_with_exception_async(context, e)
    return call


def _method_handlers(server: ServerBase):
    """One unary method per request kind, carrying bytes both ways."""
    return {method: grpc.unary_unary_rpc_method_handler(_rpc(_answer(server, name, request_type)))
            for name, method, request_type in KINDS}


class GrpcServer(_Handlers):
    """Serves the simulator over gRPC (grpc.aio) at host:port.

    Made as `ServerBase` is: `GrpcServer(hostbody, host, port, config={},
    historian_moniker_mqtt=None, *args, **kwargs)`, with the simulator class as `hostbody`. The
    service has one unary method per request kind, carrying the messages' bytes; a failure of
    the simulator ends the call with status ABORTED and the JSON text of its TarvoException
    record as details (the simulator client raises it again).
    """

    _server: Optional[grpc.aio.Server]

    def init(self) -> None:  # type: ignore[override]  # the constructor calls it synchronously
        """Sets up the transport: not serving yet (the constructor calls it)."""
        self._server = None

    async def start(self) -> None:
        """Starts serving at host:port, without TLS, on the running loop; returns once the
        server listens. `port` is then the port it listens on (the one the system picked
        when it was 0).

        Raises:
            TypeError, ValueError: when `port`, set since construction, is not a port number
                (an int from 0 to 65535).
            RuntimeError: when the address cannot be bound (in use, say).
        """
        port = checked_port(self.port)
        # Without port reuse, an address another server listens on is refused, not shared.
        server = grpc.aio.server(options=(("grpc.so_reuseport", 0),))
        # Generic handlers only: registering the methods as well made every call slower.
        server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(SERVICE, _method_handlers(self)),))
        port = server.add_insecure_port(f"{self.host}:{port}")
        await server.start()
        self._server, self.port = server, port

    async def stop(self, grace: Optional[float] = None) -> None:
        """Stops serving; does nothing when the server is not serving.

        It stops taking calls; calls in progress (a step the simulator has not answered yet,
        say) get `grace` seconds to finish, and those still running then are cancelled: the
        simulator's coroutine gets CancelledError and the client's call fails. It returns once
        they have ended.

        Args:
            grace (float, optional): the seconds that calls in progress get to finish; None
                cancels them at once.
        """
        server, self._server = self._server, None
        if server is not None:
            await server.stop(grace)

    async def wait_for_termination(self) -> None:
        """Waits until the server stops; returns at once when it is not serving."""
        if self._server is not None:
            await self._server.wait_for_termination()


def _failure_response(e: TarvoException) -> "web.Response":
    from aiohttp import web
    return web.Response(status=500, content_type="application/json",
                        body=json.dumps(e.to_json()))


# Answers of this size and up go out as they are, the headers first: a Response's body is written
# with its headers in one buffer, which before Python 3.12.9 aiohttp makes by joining the two, a
# copy of the whole answer at every step that costs more than the second write from here on.
STREAM_FROM_BYTES = 128 * 1024


def tracked(handler: Callable[["web.Request"], Awaitable["web.StreamResponse"]],
            calls: set) -> Callable[["web.Request"], Awaitable["web.StreamResponse"]]:
    """The aiohttp request handler `handler`, keeping the task of each request it serves in
    `calls` while it runs: `stop_app` gives those their grace and then cancels them."""

    async def route(request: "web.Request") -> "web.StreamResponse":
        task = asyncio.current_task()
        calls.add(task)
        try:
            return await handler(request)
        finally:
            calls.discard(task)
    return route


def _route(name: str, answer, calls: set):
    from aiohttp import web

    async def respond(request: "web.Request") -> "web.StreamResponse":
        try:
            body = await request.read()
        except web.HTTPRequestEntityTooLarge:
            # A compressed body's length is not the size it inflates to: that is not known.
            size = None if "Content-Encoding" in request.headers else request.content_length
            return _failure_response(request_too_large(name, size, MAX_BODY_BYTES))
        try:
            response = await answer(body)
        except Exception as e:
            # The failure's own type travels, as over gRPC; a TarvoException keeps its fields.
            return _failure_response(TarvoException.from_exception(e))
        if len(response) < STREAM_FROM_BYTES:
            return web.Response(body=response, content_type="application/octet-stream")
        reply = web.StreamResponse()
        reply.content_type = "application/octet-stream"
        reply.content_length = len(response)
        await reply.prepare(request)
        try:
            await reply.write(response)
        except ConnectionError:
            pass  # the client left: aiohttp ends the reply as it does a Response's
        return reply
    route = tracked(respond, calls)
    route.__name__ = route.__qualname__ = name
    return http_faultcatcher_async(route)


# How long stop_app waits for the calls it has cancelled to end (a simulator's or a component's
# coroutine may clean up on its cancellation) before it closes their connections.
CANCELLED_CALLS_S = 1.0


async def start_app(app: "web.Application", host: str, port: int,
                    shutdown_timeout: float = CANCELLED_CALLS_S) -> "web.AppRunner":
    """Serves `app` at host:port on the running loop; `stop_app` stops it (the runner's
    cleanup() alone gives requests in progress `shutdown_timeout` seconds before it cancels
    them).

    Raises:
        TypeError: when `port` is no int (a bool, a float, a text).
        ValueError: when `port` is not a port number (0 to 65535).
        OSError: when the address cannot be bound (in use, say).
    """
    from aiohttp import web
    port = checked_port(port)
    runner = web.AppRunner(app, shutdown_timeout=shutdown_timeout)
    await runner.setup()
    try:
        await web.TCPSite(runner, host, port).start()
    except BaseException:
        await runner.cleanup()
        raise
    return runner


async def stop_app(runner: "web.AppRunner", calls: set, grace: Optional[float] = None) -> None:
    """Stops the server that `start_app` returned as `runner`, whose handlers keep their calls
    in `calls` (see `tracked`), and releases its address.

    It stops listening first; calls in progress get `grace` seconds to finish, and those still
    running then are cancelled: the handler's coroutine gets CancelledError and the client's
    connection is closed (the client's call fails). It returns once they have ended, or at most
    CANCELLED_CALLS_S seconds after their cancellation.

    Args:
        runner (web.AppRunner): the server.
        calls (set): the tasks of the calls in progress.
        grace (float, optional): the seconds that calls in progress get to finish; None
            cancels them at once.
    """
    for site in list(runner.sites):
        await site.stop()
    in_flight = set(calls)
    if grace and in_flight:
        await asyncio.wait(in_flight, timeout=grace)
    for call in in_flight:
        call.cancel()
    loop = asyncio.get_running_loop()
    deadline = loop.time() + CANCELLED_CALLS_S
    if in_flight:
        await asyncio.wait(in_flight, timeout=CANCELLED_CALLS_S)
    server = runner.server
    if server is not None:
        # The connections get what is left of that second (a reply still being written): the
        # runner's cleanup alone would wait twice its own time-out more for a call that goes on
        # after its cancellation. Idle ones are closed first (older aiohttp has no
        # pre_shutdown: its shutdown closes them); a time-out of 0 would be read as none.
        close_idle = getattr(server, "pre_shutdown", None)
        if close_idle is not None:
            close_idle()
        await server.shutdown(max(deadline - loop.time(), 1e-3))
    await runner.cleanup()


class HttpServer(_Handlers):
    """Serves the simulator over HTTP (aiohttp): POST /<kind> with the request message's bytes.

    Made as `ServerBase` is: `HttpServer(hostbody, host, port, config={},
    historian_moniker_mqtt=None, *args, **kwargs)`, with the simulator class as `hostbody`. The
    answer to a request is the response message's bytes (application/octet-stream); a failure
    of the simulator answers status 500 with the JSON text of its TarvoException record, with
    the failure's own type as over gRPC (the simulator client raises it again), and so does a
    request body beyond the server's size limit (1 MiB).
    """

    _server: Any
    _calls: set

    def init(self) -> None:  # type: ignore[override]  # the constructor calls it synchronously
        """Sets up the transport: not serving yet (the constructor calls it)."""
        self._server = None
        self._calls = set()

    def app(self) -> "web.Application":
        """The aiohttp application that serves the simulator, as `start` serves it: one POST
        route "/<kind>" per request kind ("/make", "/step", ..., "/get_mappings")."""
        from aiohttp import web
        app = web.Application(client_max_size=MAX_BODY_BYTES)
        for name, _, request_type in KINDS:
            app.router.add_post(f"/{name}",
                                _route(name, _answer(self, name, request_type), self._calls))
        return app

    async def start(self) -> None:
        """Starts serving `app()` at host:port on the running loop; returns once the server
        listens. `port` is then the port it listens on (the one the system picked when it was
        0).

        Raises:
            TypeError, ValueError: when `port`, set since construction, is not a port number
                (an int from 0 to 65535).
            OSError: when the address cannot be bound (in use, say).
        """
        # Calls in progress are cancelled by stop() itself, after its grace.
        self._server = await start_app(self.app(), self.host, self.port)
        self.port = self._server.addresses[0][1]

    async def stop(self, grace: Optional[float] = None) -> None:
        """Stops serving and releases the address; does nothing when the server is not
        serving.

        It stops listening first; calls in progress (a step the simulator has not answered
        yet, say) get `grace` seconds to finish, and those still running then are cancelled:
        the simulator's coroutine gets CancelledError and the client's connection is closed
        (the client's call fails). It returns once they have ended, or at most one second
        (CANCELLED_CALLS_S) after their cancellation, as GrpcServer.stop does.

        Args:
            grace (float, optional): the seconds that calls in progress get to finish; None
                cancels them at once.
        """
        runner, self._server = self._server, None
        if runner is not None:
            await stop_app(runner, self._calls, grace)


class _InProcess:
    """A server started by make_in_process; terminate() stops it from synchronous code."""

    def __init__(self, server):
        self.server = server

    def terminate(self) -> None:
        server, self.server = self.server, None
        if server is not None:
            asyncio.get_running_loop().create_task(server.stop())


def _simulator_class(path: str):
    spec = importlib.util.spec_from_file_location(f"_tarvo_sim_{abs(hash(path))}", path)
    if spec is None or spec.loader is None:
        raise ValueError(f"Not a Python file: '{path}'")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    from tarvo_core.networking.sim.hostbridge import ServerTarvo
    sim = getattr(module, "Simulator", None)
    if isinstance(sim, type) and issubclass(sim, ServerTarvo):
        return sim
    for value in vars(module).values():
        if (isinstance(value, type) and issubclass(value, ServerTarvo) and value is not ServerTarvo
                and value.__module__ == module.__name__):
            return value
    raise ValueError(f"No simulator class in '{path}'")


async def make_in_process(path: str, host: str, port: int, env_init: dict,
                          protocol: str = "grpc") -> Optional[_InProcess]:
    """Serves the simulator of the script at `path` (its `Simulator`, else the first ServerTarvo
    subclass it defines) in this process at host:port.

    Raises:
        TypeError, ValueError: when `port` is not a port number (an int from 0 to 65535),
            before the script is loaded.
    """
    port = checked_port(port)
    sim = _simulator_class(path)
    server = (HttpServer if protocol == "http" else GrpcServer)(sim, host, port)
    await server.start()
    return _InProcess(server)
