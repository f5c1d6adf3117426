"""asset_client: the package's own asset-store client (credential rule, missing directory); the
upload itself is exercised by the skill export tests against a loopback server."""
import asyncio

import pytest

from tarvo_core.networking import asset_client


@pytest.mark.parametrize("url, carries", [
    ("https://api.example/v1/assets/upload", True),
    ("http://127.0.0.1:8080/v1/assets/upload", True),
    ("http://localhost/v1", True),
    ("http://[::1]:9/v1", True),
    ("http://api.example/v1/assets/upload", False),
    ("http://10.0.0.1/v1", False),
    ("ftp://127.0.0.1/v1", False),
])
def test_credential_only_over_https_or_to_loopback(url, carries):
    assert asset_client._may_carry_credential(url) is carries


def test_missing_directory_is_refused_before_any_request(tmp_path):
    store = asset_client.APIClient("http://127.0.0.1:9/v1", api_key="k").asset_store
    with pytest.raises(NotADirectoryError):
        asyncio.run(store.submit_directory(organization_uuid="o", project_uuid="p",
                                           directory_path=str(tmp_path / "none"),
                                           asset_key="ray_checkpoint"))
