"""Scenarios and their variables.

The classes live in compiled modules; they are bound here on first access (PEP 562), so
importing the package loads none of them.
"""
import importlib

_NAMES = {
    "Scenario": "scenario",
    "ScenarioSchema": "scenario",
    "ScenarioVariable": "setupknob",
}

__all__ = list(_NAMES)


def __getattr__(name):
    module = _NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_NAMES))
