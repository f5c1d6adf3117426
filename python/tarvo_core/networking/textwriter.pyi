import json
from typing import Any, Dict, List, Optional

class CustomJSONEncoder(json.JSONEncoder):
    """Custom JSON Encoder to handle common types"""
    def default(self, obj: Any) -> Any:
        """What JSON writes for `obj`: a directed graph's adjacency data, a class's record, an array's nested lists, a numpy number's int or float, a datetime's ISO text.

        Raises TypeError (after an error log line) for any other value.
        """

class SerializerJson:
    """Writes objects, graphs and classes as JSON-ready values; every operation is static."""
    @staticmethod
    def serialize(obj: Any) -> str:
        """`obj` as JSON text, with CustomJSONEncoder for the values JSON cannot write itself; raises TypeError for a value neither covers."""
    @staticmethod
    def serialize_graph(g: Any) -> Dict[str, Any]:
        """The adjacency data of the networkx graph `g`, as networkx's json_graph writes it."""
    @staticmethod
    def serialize_cls(cls: Any) -> Dict[str, Optional[str] | List[str]]:
        """The JSON class record of `cls` (or of an object's class): its name, its pickled source as base64 text and its dependencies.

        A class whose module cannot be imported elsewhere is pickled by value.
        """
