"""Perceptors: components that compute further sensor values from an observation."""
import importlib
import inspect
import json
from typing import Any, Dict, Optional, Union

from pydantic import BaseModel, ConfigDict

from tarvo_core.agent.perceptor.perceptor_options import PerceptorOptions


def _load_class(path: str) -> Any:
    module, _, name = path.replace(":", ".").rpartition(".")
    return getattr(importlib.import_module(module), name)


def _class_path(impl_cls: Any) -> Optional[str]:
    if impl_cls is None or isinstance(impl_cls, str):
        return impl_cls
    return f"{impl_cls.__module__}:{impl_cls.__qualname__}"


class Perceptor:
    """A perceptor of an agent (not a sensor: goals refuse it as their sensor).

    `impl_cls` is the implementation: a class, an import path ("module:Class"), or the URL of a
    remote implementation; a perceptor counts as remote when its options name a remote address.
    """

    def __init__(self, perceptor_name: str = "perceptor", impl_cls: Any = None,
                 description: Optional[str] = None,
                 config: Optional[PerceptorOptions] = None) -> None:
        self.perceptor_name = perceptor_name
        self.impl_cls = impl_cls
        self.description = description
        self.config = config if config is not None else PerceptorOptions()
        self.impl: Any = None

    async def init(self) -> None:
        if self.is_remote() or self.impl is not None:
            return
        cls = _load_class(self.impl_cls) if isinstance(self.impl_cls, str) else self.impl_cls
        if cls is not None:
            self.impl = cls() if inspect.isclass(cls) else cls

    def is_remote(self) -> bool:
        return bool(getattr(self.config, "remote_address", None))

    def get_impl_cls(self) -> Any:
        return self.impl_cls

    def get_name(self) -> str:
        return self.perceptor_name

    async def perceive(self, obs_spec: Any, obs: Any) -> Any:
        if self.impl is None:
            raise RuntimeError(f"Perceptor '{self.perceptor_name}' is not initialized")
        result = self.impl.compute(obs_spec, obs)
        return await result if inspect.isawaitable(result) else result

    async def reset(self) -> None:
        reset = getattr(self.impl, "reset", None)
        if reset is not None:
            result = reset()
            if inspect.isawaitable(result):
                await result

    def __repr__(self) -> str:
        return f"Perceptor({self.perceptor_name!r})"


class PerceptorSchema(BaseModel):
    """The JSON form of a `Perceptor`."""
    model_config = ConfigDict(extra="ignore")

    name: str
    impl_cls: Optional[str] = None
    description: Optional[str] = None
    config: Dict[str, Any] = {}

    def get_name(self) -> str:
        return self.name

    @classmethod
    def from_perceptor(cls, perceptor: Perceptor) -> "PerceptorSchema":
        config = perceptor.config
        dumped = config.model_dump() if hasattr(config, "model_dump") else dict(config or {})
        return cls(name=perceptor.get_name(), impl_cls=_class_path(perceptor.impl_cls),
                   description=perceptor.description, config=dumped)

    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> Perceptor:
        record = cls.model_validate(json.loads(data) if isinstance(data, str) else data)
        return Perceptor(perceptor_name=record.name, impl_cls=record.impl_cls,
                         description=record.description,
                         config=PerceptorOptions(**record.config))
