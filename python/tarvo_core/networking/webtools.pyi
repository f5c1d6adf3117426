import logging

logger: logging.Logger

def is_available(address: str, timeout: int = 10) -> bool: ...
