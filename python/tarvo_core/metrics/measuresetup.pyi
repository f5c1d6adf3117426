from typing import Any, Dict, Optional, Union

from pydantic import BaseModel

class MetricsConfig(BaseModel):
    log_every_x_steps: int = 500
    @staticmethod
    def create(config: Optional[Union[Dict[str, Any], "MetricsConfig"]]) -> "MetricsConfig": ...
