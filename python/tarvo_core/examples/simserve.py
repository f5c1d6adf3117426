"""A small example simulator and the command line that serves one.

    python -m tarvo_core.examples.simserve [--host 127.0.0.1] [--port 1337] [--protocol grpc|http]
                                           [--env_init "{'horizon': 5}"]

The server listens on loopback unless --host says otherwise (the transports are plaintext).
--env_init is the simulator's settings: `make` receives them, under the values of the request.
"""
import argparse
import ast
import asyncio
import os
import signal
import sys
from typing import Any, Dict, NoReturn, Optional, Sequence, SupportsFloat, Tuple, Type

import numpy as np
from gymnasium import spaces

from tarvo_core.networking.sim.hostbridge import ServerTarvo


class CounterSim(ServerTarvo):
    """Counts steps; an episode ends after `horizon` steps (env_init "horizon", default 10)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self.horizon, self.t = 10, 0
        self.scenario: Any = {}

    async def make(self, env_id: str, env_init: Dict[str, Any]) -> Any:
        self.horizon = int(env_init.get("horizon", 10))
        return {"id": env_id}

    async def sensor_space_info(self) -> spaces.Space[Any]:
        return spaces.Box(0, np.inf, (1,), np.float32)

    async def action_space_info(self) -> spaces.Space[Any]:
        return spaces.Discrete(2)

    async def action_space_sample(self) -> int:
        return int(np.random.randint(2))

    async def reset(self) -> Tuple[Any, Dict[str, Any]]:
        self.t = 0
        return np.zeros(1, np.float32), {}

    async def step(self, action: Any) -> Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]:
        self.t += 1
        return (np.full(1, self.t, np.float32), float(action), self.t >= self.horizon, False, {})

    async def close(self) -> None:
        return None

    async def set_scenario(self, scenario: Any) -> None:
        self.scenario = scenario

    async def get_scenario(self) -> Any:
        return self.scenario

    async def get_render(self, render_mode: Any = None) -> Any:
        return np.zeros((2, 2), np.uint8)


def with_env_init(sim_cls: Type[ServerTarvo], env_init: Dict[str, Any]) -> Type[ServerTarvo]:
    """`sim_cls` whose `make` receives `env_init` with the request's own values on top."""
    if not env_init:
        return sim_cls
    defaults = dict(env_init)

    async def make(self: Any, env_id: str, env_init: Dict[str, Any]) -> Any:
        return await sim_cls.make(self, env_id, {**defaults, **(env_init or {})})

    return type(sim_cls.__name__, (sim_cls,), {"make": make, "__module__": sim_cls.__module__,
                                               "__qualname__": sim_cls.__qualname__})


# On SIGINT or SIGTERM, calls in flight get this long to finish; only what is left after it is
# cancelled. Over gRPC, connected clients are told to go away first and close their idle
# connections within it.
STOP_GRACE_S = 2.0


async def serve(sim_cls: Type[ServerTarvo], host: str, port: int, protocol: str,
                env_init: Optional[Dict[str, Any]] = None) -> None:
    """Serves `sim_cls` (the class, not an instance) at host:port over `protocol` ("grpc" or
    "http") until the process gets SIGINT or SIGTERM; then stops, giving calls in flight
    STOP_GRACE_S seconds. Once it listens it prints "Serving <class> on <host>:<port> over
    <protocol>", naming the port it listens on (the one the system picked for port 0).

    Args:
        sim_cls (type): the simulator, a ServerTarvo subclass.
        host (str): the address to listen on.
        port (int): the port to listen on.
        protocol (str): "grpc" or "http".
        env_init (dict, optional): settings that the simulator's `make` receives, under the
            request's own values.

    Raises:
        ValueError: when `port` is not a port number (0 to 65535).
        OSError: when host:port cannot be bound (the port is in use, say); over gRPC the
            server's RuntimeError comes as an OSError with its text.
    """
    from tarvo_core.networking.sim.server import GrpcServer, HttpServer
    server = (HttpServer if protocol == "http" else GrpcServer)(
        with_env_init(sim_cls, env_init or {}), host, port)
    # The stop signals are taken before the banner: whoever waits for the banner may stop the
    # server the moment it reads it. (A stop during the start stops the server once it started.)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    stops = (signal.SIGTERM, signal.SIGINT)
    for sig in stops:
        loop.add_signal_handler(sig, done.set)
    try:
        try:
            await server.start()
        except RuntimeError as e:  # grpc.aio: "Failed to bind to address ..."
            raise OSError(str(e)) from e
        print(f"Serving {sim_cls.__name__} on {host}:{server.port} over {protocol}", flush=True)
        await done.wait()
        await server.stop(STOP_GRACE_S)
    finally:
        for sig in stops:
            loop.remove_signal_handler(sig)


def _env_init(text: str) -> Dict[str, Any]:
    try:
        value = ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        raise argparse.ArgumentTypeError(f"not a Python literal: {text!r}") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError(f"not a dictionary: {text!r}")
    return value


def main(sim_cls: Type[ServerTarvo] = CounterSim, argv: Optional[Sequence[str]] = None) -> None:
    """The command line that serves `sim_cls`: call `main(MySim)` at the end of a simulator
    script. Options: --host (default 127.0.0.1), --port (default 1337), --protocol (grpc or
    http, default grpc) and --env_init (the simulator's settings as a dictionary literal).

    Serves until SIGINT or SIGTERM, then exits with status 0. When it cannot listen on the port
    (one in use, or a number outside 0 to 65535) it writes one line saying so to standard error
    and exits with status 1.

    Args:
        sim_cls (type): the simulator, a ServerTarvo subclass (the class, not an instance).
            Defaults to the example CounterSim.
        argv (list of str, optional): the arguments; None for the process's own.
    """
    p = argparse.ArgumentParser(description=f"Serves {sim_cls.__name__} until SIGINT or SIGTERM.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: loopback only)")
    p.add_argument("--port", type=int, default=1337)
    p.add_argument("--protocol", choices=("grpc", "http"), default="grpc")
    p.add_argument("--env_init", type=_env_init, default={},
                   help="the simulator's settings as a dictionary literal, e.g. \"{'seed': 1}\"")
    args = p.parse_args(argv)

    def cannot_listen(reason: str) -> NoReturn:
        p.exit(1, f"{p.prog}: error: cannot listen on port {args.port}: {reason}; choose "
                  "another with --port\n")

    from tarvo_core.networking.sim.server import NOT_A_PORT, checked_port
    try:
        checked_port(args.port)
    except ValueError:
        cannot_listen(NOT_A_PORT)
    try:
        asyncio.run(serve(sim_cls, args.host, args.port, args.protocol, args.env_init))
    except OSError as e:
        cannot_listen(os.strerror(e.errno) if e.errno
                      else "the port is in use or the host is not this machine's")
    sys.exit(0)


if __name__ == "__main__":
    main()
