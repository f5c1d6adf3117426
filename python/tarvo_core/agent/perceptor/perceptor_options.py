"""Options of a perceptor."""
from typing import Optional

from pydantic import BaseModel, ConfigDict


class PerceptorOptions(BaseModel):
    """Perceptor options; `remote_address` set makes the perceptor remote."""
    model_config = ConfigDict(extra="allow")

    remote_address: Optional[str] = None
