from typing import Any, Dict, Optional, Union

from pydantic import BaseModel

class MetricsConfig(BaseModel):
    """How often metrics are logged, in steps."""
    log_every_x_steps: int = 500
    @staticmethod
    def create(config: Optional[Union[Dict[str, Any], "MetricsConfig"]]) -> "MetricsConfig":
        """The metrics settings for a given value.

        Args:
            config: A ``MetricsConfig`` (returned itself), a dict (validated into
                a new record) or anything else (the defaults).

        Returns:
            A ``MetricsConfig``.
        """
