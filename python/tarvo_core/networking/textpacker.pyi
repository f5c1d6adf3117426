import json
import logging
from typing import Any

logger: logging.Logger

class JsonEncoder(json.JSONEncoder):
    def default(self, obj: Any) -> Any:
        """What JSON writes for `obj`: numpy numbers as numbers, arrays as nested lists, protobuf messages as their JSON text, and any other value as its str()."""
