from typing import Dict, List

filter_warnings: Dict[str, List[str]]

def apply() -> None:
    """Silence library deprecation noise, process-wide.

    Adds a filter to each logger named in ``filter_warnings`` that drops
    the records containing one of its fragments, and installs warning
    rules that hide deprecation warnings and some warnings of gymnasium,
    numpy and ray. Each call adds its filters anew.

    Returns:
        None.
    """
