import logging
from abc import ABC, abstractmethod
from typing import Any, Dict, Optional, Type

from tarvo_core.networking.sim.hostbridge import ServerTarvo as ServerTarvo

logger: logging.Logger

class ServerBase(ABC):
    """Transport-independent core of a V1 simulator server.

    Builds the simulator implementation itself: `hostbody` is a ServerTarvo subclass, constructed with the further arguments and kept as `hostbody`; every public operation of it must be a coroutine. `host`, `port` and `config` describe where and how the transport serves; `historian_moniker_mqtt` is the telemetry broker's URL. A transport subclass implements `init`, `start`, `stop` and the eleven request handlers, reaching each handler's shared body through the base operation.

    Raises Exception when `hostbody` is not a ServerTarvo class or has a synchronous public operation, and TypeError for arguments of the wrong kind.
    """
    id: str
    host: str
    port: int
    hostbody: ServerTarvo
    config: Dict[str, Any]
    sim_id: str
    run_id: str
    def __init__(self, hostbody: Type[ServerTarvo], host: str, port: int,
                 config: Dict[str, Any] = {}, historian_moniker_mqtt: Optional[str] = None,
                 *args: Any, **kwargs: Any) -> None: ...
    async def _handle_log(self, category: str, category_sub: str, obj: Any) -> None:
        """Hands a telemetry event to the historian without waiting."""
    async def _handle_wire(self, name: str, data: bytes) -> bytes:
        """The response bytes of the handler `name` for the request bytes `data`."""
    @abstractmethod
    async def init(self) -> None:
        """Set up the transport; called once by the constructor. Abstract."""
    @abstractmethod
    async def start(self) -> None:
        """Begin serving. Abstract: the transport implements it."""
    @abstractmethod
    async def stop(self) -> None:
        """Stop serving. Abstract: the transport implements it."""
    @abstractmethod
    async def make(self, req: Any) -> Any:
        """Await the implementation's `make` with the MakeRequest's `envId` and decoded `envInit`; return a MakeResponse with the encoded specification.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def sensor_space_info(self, req: Any = None) -> Any:
        """Await the implementation's `sensor_space_info`; return a SensorSpaceInfoResponse with the encoded space. `req` is not read.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def action_space_info(self, req: Any = None) -> Any:
        """Await the implementation's `action_space_info`; return an ActionSpaceInfoResponse with the encoded space. `req` is not read.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def action_space_sample(self, req: Any = None) -> Any:
        """Await the implementation's `action_space_sample`; return an ActionSpaceSampleResponse with the sample as an encoded list. `req` is not read.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def reset(self, req: Any = None) -> Any:
        """Await the implementation's `reset`; return a ResetResponse with the encoded observation and info. `req` is not read.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def step(self, req: Any) -> Any:
        """Await the implementation's `step` with the StepRequest's decoded action; return a StepResponse with observation, reward, terminated, truncated and info.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def close(self, req: Any = None) -> Any:
        """Await the implementation's `close`; return an empty CloseResponse. `req` is not read.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def set_scenario(self, req: Any) -> Any:
        """Await the implementation's `set_scenario` with a Scenario built from the SetScenarioRequest's decoded scenario; return an empty SetScenarioResponse.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def get_scenario(self, req: Any = None) -> Any:
        """Await the implementation's `get_scenario`; return a GetScenarioResponse with the encoded result. `req` is not read.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def get_render(self, req: Any = None) -> Any:
        """Await the implementation's `get_render` with the GetRenderRequest's `render_mode` (None when unset or without a request); return a GetRenderResponse with the encoded image.

        Abstract: a transport overrides it and may call this base body.
        """
    @abstractmethod
    async def get_mappings(self, req: Any = None) -> Any:
        """Await the implementation's `get_mappings`; return a GetMappingsResponse with the encoded mappings. `req` is not read.

        Abstract: a transport overrides it and may call this base body.
        """
