import logging
import os
from typing import Iterable, List, Union

logger: logging.Logger

def generate_requirements_from_pyprojects(file_paths: Iterable[Union[str, os.PathLike[str]]]) -> List[str]: ...
