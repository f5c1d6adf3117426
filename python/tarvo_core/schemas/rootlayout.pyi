from typing import Any, Dict, Type, TypeVar

from pydantic import BaseModel

SchemaT = TypeVar("SchemaT", bound="BaseSchema")

class BaseSchema(BaseModel):
    """Common base of schema records; only records turn into JSON text and back."""
    def to_json(self, *, indent: int = 2) -> str:
        """The record as JSON text, indented by `indent` spaces per level."""
    @classmethod
    def from_json(cls: Type[SchemaT], data: str | Dict[str, Any]) -> SchemaT:
        """A record of `cls` from JSON text or its mapping form."""
