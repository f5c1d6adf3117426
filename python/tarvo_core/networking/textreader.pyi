from typing import Any, Dict, Optional

class DeserializerJson:
    """Rebuilds classes from their JSON class records; every operation is static."""
    @staticmethod
    def deserialize_cls(data: Dict[str, Any], ns: Optional[Dict[str, Any]] = ...) -> Any:
        """Rebuild the class of the JSON class record `data`: unpickle its source and import its dependencies. Unpickling runs the code the record carries: read records from trusted sources only.

        `ns` (a dict or None) is accepted and not read. Raises ValueError when the record has no name or no source.
        """
