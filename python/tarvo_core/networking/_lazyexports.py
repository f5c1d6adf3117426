"""Package attributes loaded from their modules on first access."""
import importlib
from typing import Any, Callable, Dict, List, Mapping, Tuple


def lazy_exports(package: Dict[str, Any], exports: Mapping[str, str]
                 ) -> Tuple[Callable[[str], Any], Callable[[], List[str]]]:
    """`__getattr__` and `__dir__` for `package` (its globals) serving `exports` (name -> module)."""

    def __getattr__(name: str) -> Any:
        module = exports.get(name)
        if module is None:
            raise AttributeError(f"module {package['__name__']!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(module), name)
        package[name] = value
        return value

    def __dir__() -> List[str]:
        return sorted(set(package) | set(exports))

    return __getattr__, __dir__


class LazyModule:
    """A module imported at its first attribute access: annotations can name it (typing resolves
    "web.Application" through it) without the import happening when the naming module loads."""

    def __init__(self, name: str) -> None:
        self.__name = name

    def __getattr__(self, attr: str) -> Any:
        return getattr(importlib.import_module(self.__name), attr)

    def __repr__(self) -> str:
        return f"<module {self.__name!r}, imported on first use>"
