import logging
import os
from typing import Iterable, List, Union

logger: logging.Logger

def generate_requirements_from_pyprojects(file_paths: Iterable[Union[str, os.PathLike[str]]]) -> List[str]:
    """One list of requirements from the ``[project] dependencies`` of several project files.

    Entries are compared as exact texts, so each appears once; their
    order is not fixed. A file that cannot be read or parsed is logged
    at error level and passed over.

    Args:
        file_paths: An iterable of ``pyproject.toml`` paths.

    Returns:
        A list of requirement texts.
    """
