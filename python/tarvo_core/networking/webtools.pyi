import logging

logger: logging.Logger

def is_available(address: str, timeout: int = 10) -> bool:
    """Check if the specified HTTP address is available.

    Args:
        address (str): The HTTP server address.
        timeout (int): The timeout in seconds.

    Returns:
        bool: True if the server is available, False otherwise.
    """
