from typing import Dict, List

filter_warnings: Dict[str, List[str]]

def apply() -> None: ...
