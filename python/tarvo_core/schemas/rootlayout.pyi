from typing import Any, Dict, Type, TypeVar

from pydantic import BaseModel

SchemaT = TypeVar("SchemaT", bound="BaseSchema")

class BaseSchema(BaseModel):
    def to_json(self, *, indent: int = 2) -> str: ...
    @classmethod
    def from_json(cls: Type[SchemaT], data: str | Dict[str, Any]) -> SchemaT: ...
