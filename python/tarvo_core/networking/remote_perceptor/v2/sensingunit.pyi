import logging
from typing import Any, List

logger: logging.Logger

def _safe_keys(obj: Any) -> List[Any]: ...
