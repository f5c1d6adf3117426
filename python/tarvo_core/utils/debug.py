"""Debug information of the running process and the versions of the installed packages."""
import os
import platform
import sys
from functools import lru_cache
from importlib import metadata
from typing import Dict


@lru_cache(maxsize=None)
def _version(dist: str) -> str:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "unknown"


def get_tarvo_version() -> str:
    """The installed version of the distribution "tarvo", or "unknown" when it is not
    installed (looked up once, then remembered)."""
    return _version("tarvo")


def get_tarvo_core_version() -> str:
    """The installed version of the distribution "tarvo_core", or "unknown" when it is not
    installed (looked up once, then remembered)."""
    return _version("tarvo_core")


def get_tarvo_train_version() -> str:
    """The installed version of the distribution "tarvo_train", or "unknown" when it is not
    installed (looked up once, then remembered)."""
    return _version("tarvo_train")


def get_tarvo_cli_version() -> str:
    """The installed version of the distribution "tarvo_cli", or "unknown" when it is not
    installed (looked up once, then remembered)."""
    return _version("tarvo_cli")


def get_debug_info() -> Dict[str, str]:
    """Debug information of the running process, as texts by label: the "Python" version, the
    "Platform", the "Machine", the "CPU Count", and the versions of "Tarvo", "Tarvo Core",
    "Tarvo Train" and "Tarvo CLI" (as `get_tarvo_version` and the others give them).

    Example:
        >>> info = get_debug_info()
        >>> list(info)[:4]
        ['Python', 'Platform', 'Machine', 'CPU Count']
        >>> info["CPU Count"] == str(os.cpu_count())
        True
    """
    return {
        "Python": sys.version.split()[0],
        "Platform": platform.platform(),
        "Machine": platform.machine(),
        "CPU Count": str(os.cpu_count()),
        "Tarvo": get_tarvo_version(),
        "Tarvo Core": get_tarvo_core_version(),
        "Tarvo Train": get_tarvo_train_version(),
        "Tarvo CLI": get_tarvo_cli_version(),
    }
