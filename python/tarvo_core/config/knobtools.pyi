from typing import Any, Dict

def combine_runbooks(config1: Dict[Any, Any], config2: Dict[Any, Any]) -> Dict[Any, Any]:
    """Merge config1 over config2, recursing into nested dictionaries."""
