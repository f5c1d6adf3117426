"""The package's own client of the API service's asset store, used when the maker's API client
package is not installed: `APIClient(api_url, api_key=...)` with `asset_store.submit_directory`.

`submit_directory` packs a directory as a gzip-compressed tar archive and uploads it with a POST
to "<api_url>/assets/upload" (the identifiers and the asset key as query parameters, the archive
as the body); the answer is the service's JSON reply. The credential goes only over https or to
a loopback host.
"""
import asyncio
import ipaddress
import os
import tarfile
import tempfile
from typing import Any, Optional
from urllib.parse import urlsplit

from tarvo_core.networking.wiretools import _masked_error
from tarvo_core.utils.logger import get_logger

logger = get_logger(__name__)

UPLOAD_PATH = "/assets/upload"


def _is_loopback(host: str) -> bool:
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return False
    mapped = getattr(ip, "ipv4_mapped", None)
    return ip.is_loopback or (mapped is not None and mapped.is_loopback)


def _may_carry_credential(url: str) -> bool:
    parts = urlsplit(url)
    return parts.scheme == "https" or (parts.scheme == "http" and
                                       _is_loopback(parts.hostname or ""))


def _pack(directory: str, archive: str) -> None:
    with tarfile.open(archive, "w:gz") as tar:
        for entry in sorted(os.listdir(directory)):
            tar.add(os.path.join(directory, entry), arcname=entry)


class AssetStore:
    """The asset store of the API service at `api_url`.

    Args:
        api_url (str): the base URL of the API service; uploads go to "<api_url>/assets/upload".
        api_key (str, optional): the API credential, sent as a bearer token, and only over https
            or to a loopback host: to any other URL the upload goes without it, with a warning.
    """
    def __init__(self, api_url: str, api_key: Optional[str]) -> None:
        self._api_url = api_url
        self._api_key = api_key

    async def submit_directory(self, *, organization_uuid: str, project_uuid: str,
                               directory_path: str, asset_key: str) -> Any:
        """Packs `directory_path` and uploads it; returns the parsed JSON answer.

        The directory's entries (sorted by name, at the top of the archive) are packed into a
        gzip-compressed tar archive in a temporary directory, which is removed afterwards, and
        the archive is the body of the POST; the three identifiers are its query parameters.

        Args:
            organization_uuid (str), project_uuid (str): where the asset belongs.
            directory_path (str): the directory to upload.
            asset_key (str): the asset's key.

        Raises:
            NotADirectoryError: when `directory_path` is not a directory.
            Exception: "Asset store upload failed, status: <status>" when the service answers
                with a status other than 2xx.
        """
        import aiohttp

        if not os.path.isdir(directory_path):
            raise NotADirectoryError(f"Not a directory: {directory_path}")
        url = self._api_url + UPLOAD_PATH
        headers = {"Content-Type": "application/gzip"}
        if self._api_key is not None:
            if _may_carry_credential(url):
                headers["Authorization"] = f"Bearer {self._api_key}"
            else:
                logger.warning("Not sending the API credential over %s to %s",
                               urlsplit(url).scheme, urlsplit(url).hostname)
        params = {"organization_uuid": organization_uuid, "project_uuid": project_uuid,
                  "asset_key": asset_key}
        masked: Optional[BaseException] = None
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "asset.tar.gz")
            await asyncio.to_thread(_pack, directory_path, archive)
            async with aiohttp.ClientSession() as session:
                with open(archive, "rb") as body:
                    try:
                        async with session.post(url, params=params, data=body,
                                                headers=headers) as resp:
                            if resp.status // 100 != 2:
                                raise Exception(
                                    f"Asset store upload failed, status: {resp.status}")
                            return await resp.json(content_type=None)
                    except aiohttp.ClientError as e:
                        # aiohttp's texts quote the address, a response error's its request's
                        # headers too: the credential's among them.
                        masked = _masked_error(e, url)
                        if masked is e:
                            raise
        assert masked is not None  # every other way out of the upload returns or raises
        raise masked  # raised outside the handler: the original stays out of the chain


class APIClient:
    """API client of the asset store: `APIClient(api_url, api_key=None).asset_store`."""

    def __init__(self, api_url: str, api_key: Optional[str] = None) -> None:
        self.asset_store = AssetStore(api_url, api_key)
