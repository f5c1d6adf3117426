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
    return _version("tarvo")


def get_tarvo_core_version() -> str:
    return _version("tarvo_core")


def get_tarvo_train_version() -> str:
    return _version("tarvo_train")


def get_tarvo_cli_version() -> str:
    return _version("tarvo_cli")


def get_debug_info() -> Dict[str, str]:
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
