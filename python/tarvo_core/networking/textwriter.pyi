import json
from typing import Any, Dict, List, Optional

class CustomJSONEncoder(json.JSONEncoder):
    """Custom JSON Encoder to handle common types"""
    def default(self, obj: Any) -> Any: ...

class SerializerJson:
    @staticmethod
    def serialize(obj: Any) -> str: ...
    @staticmethod
    def serialize_graph(g: Any) -> Dict[str, Any]: ...
    @staticmethod
    def serialize_cls(cls: Any) -> Dict[str, Optional[str] | List[str]]: ...
