import logging
from typing import Any, Dict, List, Optional, Tuple

logger: logging.Logger

def get_free_port(retry: int = 5) -> int:
    """Public API. A local TCP port on which nothing accepted a connection at the time of the check; the caller binds it promptly."""
def is_port_opened(address: str, timeout: int = 1) -> bool:
    """Whether a TCP connection to 'host:port' can be made within timeout seconds."""
def is_port_in_use(port: int) -> bool:
    """Whether something accepts TCP connections on localhost:port."""
def count_port_usage(port: int) -> int:
    """Number of listening internet sockets of this host on port."""
def _listen_port(port: object) -> int:
    """`port` as an int when a server can listen on it: an int from 0 to 65535 (0: one the system picks), of any type that operator.index takes but bool (for the package's Python layer, whose servers take ports).

    Raises:
        TypeError: "Cannot listen on port <port>: a port number is an int, not <type>" for a bool, a float, a text or another value that is no int.
        ValueError: "Cannot listen on port <port>: not a port number from 0 to 65535" for any other int.
    """
def get_tarvo_url(url: str) -> str:
    """The blob-proxy URL for url (unchanged for proxy and 0.0.0.0 URLs)."""
def url_is_tarvo_blob_proxy_download(url: str) -> bool:
    """Whether `url` is already a blob-proxy download URL."""
def unwrap_blob_url_from_proxy(url: str) -> str:
    """The innermost URL of a (possibly nested) blob-proxy URL."""
def _masked_url(url: str) -> str:
    """`url` as lines and error texts show it: its user information and the values of its secret parameters replaced by "****" (for the package's Python layer, whose texts quote addresses)."""
def _masked_error(error: BaseException, url: str = "") -> BaseException:
    """What to raise for `error`, whose texts may quote an address (`url`, whose user information's pieces are masked wherever they stand): `error` itself, the texts of its chain masked in place, or, when its own text cannot be masked so (an aiohttp response error, an error that builds its text of its own), an error of its type family whose text is masked, chained to nothing (for the package's Python layer)."""
def is_valid_url(url: str) -> bool:
    """Whether `url` parses with both a scheme and a network location."""
def get_filename_from_url(
    url: str, require_extension: bool = True, extension_dot_count: int = 1
) -> Tuple[str, Optional[str]]:
    """(file name, extension) of the URL's path."""
def get_extension_from_filename(filename: str, dot_count: int = 1) -> Optional[str]:
    """The last `dot_count` dot-separated parts of `filename` ("tar.gz" for 2), or None when it has no extension."""
async def download_file(url: str, dest_path: str, headers: Dict[str, str] = {}) -> None:
    """Downloads url into dest_path; the API credential goes only to the API service."""
def get_ssl_connector() -> Any:
    """The API package's SSL connector, or None (with a warning) when that package is not installed."""
async def download_and_extract_archive(
    url: str, dest_dir: str, headers: Dict[str, str] = {}, strip_top_level: bool = True
) -> str:
    """Downloads url through the blob proxy and unpacks a tar archive into dest_dir, or places the file there."""
def get_python_executable() -> str:
    """The interpreter that package installs use: the running one."""
def python_install_package(package_name: str) -> None:
    """Install `package_name` with pip into the running interpreter, unless TARVO_DISABLE_INSTALL_PACKAGES is set.

    Raises ValueError for a text that is not one requirement (or starts with "-"), and CalledProcessError when pip fails.
    """
def install_dependencies(dependencies: List[str]) -> None:
    """Install every requirement of the list `dependencies`, in order, as python_install_package does."""
