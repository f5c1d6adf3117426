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

    A local implementation computes the values with `compute(obs_spec, obs)` (a plain or a
    coroutine method) and may have a `reset()`.

    Args:
        perceptor_name (str): the perceptor's name. Defaults to "perceptor".
        impl_cls: the implementation, as above; None for none.
        description (str, optional): a free description.
        config (PerceptorOptions, optional): the perceptor's options; empty options when not
            given.

    Example:
        >>> import asyncio
        >>> class Total:
        ...     def compute(self, obs_spec, obs):
        ...         return {"total": sum(obs)}
        >>> perceptor = Perceptor("total", Total)
        >>> asyncio.run(perceptor.init())
        >>> asyncio.run(perceptor.perceive(None, [1, 2, 3]))
        {'total': 6}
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
        """Loads the implementation of a local perceptor: an import path is imported first, a
        class is instantiated without arguments, any other object is used as it is.

        Does nothing for a remote perceptor, for one whose implementation is loaded already, and
        for one without an implementation.

        Raises:
            ImportError, AttributeError: when the import path names no module or class.
        """
        if self.is_remote() or self.impl is not None:
            return
        cls = _load_class(self.impl_cls) if isinstance(self.impl_cls, str) else self.impl_cls
        if cls is not None:
            self.impl = cls() if inspect.isclass(cls) else cls

    def is_remote(self) -> bool:
        """Whether the perceptor is remote: its options name a (non-empty) `remote_address`."""
        return bool(getattr(self.config, "remote_address", None))

    def get_impl_cls(self) -> Any:
        """The implementation as given to the constructor (a class, an import path or a URL)."""
        return self.impl_cls

    def get_name(self) -> str:
        """The perceptor's name."""
        return self.perceptor_name

    async def perceive(self, obs_spec: Any, obs: Any) -> Any:
        """The implementation's values for one observation: its `compute(obs_spec, obs)`,
        awaited when it returns an awaitable.

        Args:
            obs_spec: what describes the observation, handed on.
            obs: the observation, handed on.

        Returns:
            What the implementation computes.

        Raises:
            RuntimeError: when no implementation is loaded (`init` was not awaited, or the
                perceptor is remote).
        """
        if self.impl is None:
            raise RuntimeError(f"Perceptor '{self.perceptor_name}' is not initialized")
        result = self.impl.compute(obs_spec, obs)
        return await result if inspect.isawaitable(result) else result

    async def reset(self) -> None:
        """Resets the implementation: calls its `reset()`, awaiting the result when it is
        awaitable; does nothing when the implementation has no `reset` or none is loaded."""
        reset = getattr(self.impl, "reset", None)
        if reset is not None:
            result = reset()
            if inspect.isawaitable(result):
                await result

    def __repr__(self) -> str:
        return f"Perceptor({self.perceptor_name!r})"


class PerceptorSchema(BaseModel):
    """The JSON form of a `Perceptor`.

    Fields: `name`; `impl_cls`, the implementation's import path ("module:Class") or URL;
    `description`; `config`, the options as a mapping. Other keys are ignored.

    Example:
        >>> perceptor = PerceptorSchema.from_json({"name": "total", "impl_cls": "builtins:sum"})
        >>> perceptor.get_name(), perceptor.get_impl_cls()
        ('total', 'builtins:sum')
        >>> record = PerceptorSchema.from_perceptor(perceptor)
        >>> record.name, record.impl_cls, record.config
        ('total', 'builtins:sum', {'remote_address': None})
    """
    model_config = ConfigDict(extra="ignore")

    name: str
    impl_cls: Optional[str] = None
    description: Optional[str] = None
    config: Dict[str, Any] = {}

    def get_name(self) -> str:
        """The perceptor's name."""
        return self.name

    @classmethod
    def from_perceptor(cls, perceptor: Perceptor) -> "PerceptorSchema":
        """The record of `perceptor`: an implementation class is written as its import path
        "module:Qualname" (a path, a URL or None as it is), the options as their mapping."""
        config = perceptor.config
        dumped = config.model_dump() if hasattr(config, "model_dump") else dict(config or {})
        return cls(name=perceptor.get_name(), impl_cls=_class_path(perceptor.impl_cls),
                   description=perceptor.description, config=dumped)

    @classmethod
    def from_json(cls, data: Union[str, Dict[str, Any]]) -> Perceptor:
        """The perceptor (not the record) that a record describes.

        Args:
            data (str | dict): the record as a mapping, or as its JSON text.

        Returns:
            Perceptor: with the record's name, implementation and description, and its options
            made from `config`.

        Raises:
            pydantic.ValidationError: when the record has no "name" or a field of the wrong type.
            json.JSONDecodeError: when `data` is text that is not JSON.
        """
        record = cls.model_validate(json.loads(data) if isinstance(data, str) else data)
        return Perceptor(perceptor_name=record.name, impl_cls=record.impl_cls,
                         description=record.description,
                         config=PerceptorOptions(**record.config))
