import json
import logging
from typing import Any

logger: logging.Logger

class JsonEncoder(json.JSONEncoder):
    def default(self, obj: Any) -> Any: ...
