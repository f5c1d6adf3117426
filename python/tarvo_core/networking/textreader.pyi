from typing import Any, Dict, Optional

class DeserializerJson:
    @staticmethod
    def deserialize_cls(data: Dict[str, Any], ns: Optional[Dict[str, Any]] = ...) -> Any: ...
