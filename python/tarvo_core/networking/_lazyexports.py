"""Package attributes loaded from their modules on first access."""
import importlib


def lazy_exports(package, exports):
    """`__getattr__` and `__dir__` for `package` (its globals) serving `exports` (name -> module)."""

    def __getattr__(name):
        module = exports.get(name)
        if module is None:
            raise AttributeError(f"module {package['__name__']!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(module), name)
        package[name] = value
        return value

    def __dir__():
        return sorted(set(package) | set(exports))

    return __getattr__, __dir__
