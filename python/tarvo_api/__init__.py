"""Client of the hosted service's API: job submission, and the cluster controller client
(`tarvo_api.controller`)."""
import ipaddress
from typing import Any, Optional
from urllib.parse import urlsplit

__all__ = ["APIVelmora"]


def _may_carry_credential(url: str) -> bool:
    """The credential travels only over https, or to this machine."""
    parts = urlsplit(url)
    if parts.scheme == "https":
        return True
    host = parts.hostname or ""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _job_body(config: Any, agent: Any, training_cycles: int) -> dict[str, Any]:
    dump = getattr(config, "model_dump", None)
    return {
        "config": dump(mode="json") if dump else config,
        "agent": agent.to_json() if hasattr(agent, "to_json") else agent,
        "training_cycles": int(training_cycles),
    }


class Jobs:
    def __init__(self, base_url: str, api_key: Optional[str]):
        self._base = base_url.rstrip("/")
        self._api_key = api_key

    def _headers(self, url: str) -> dict[str, str]:
        if self._api_key and _may_carry_credential(url):
            return {"Authorization": f"Bearer {self._api_key}"}
        return {}

    async def _post(self, path: str, body: dict[str, Any]) -> Any:
        import aiohttp  # loaded with the first request: importing the package stays light

        url = self._base + path
        async with aiohttp.ClientSession() as session:
            async with session.post(url, json=body, headers=self._headers(url)) as resp:
                if not 200 <= resp.status < 300:
                    raise RuntimeError(f"POST {path} failed with {resp.status}: {await resp.text()}")
                return await resp.json(content_type=None)

    async def submit_kubernetes(self, config: Any, agent: Any, training_cycles: int) -> Any:
        """Submit the run to the user's remote Kubernetes cluster."""
        return await self._post("/jobs/kubernetes", _job_body(config, agent, training_cycles))

    async def submit_tarvo(self, config: Any, agent: Any, training_cycles: int) -> Any:
        """Submit the run to the hosted cloud."""
        return await self._post("/jobs/tarvo", _job_body(config, agent, training_cycles))


class APIVelmora:
    """API client; the credential comes from the package settings (never logged)."""

    def __init__(self, base_url: str, api_key: Optional[str] = None):
        if api_key is None:
            from tarvo_core.settings import settings

            api_key = settings.api_key
        self.base_url = base_url
        self.jobs = Jobs(base_url, api_key)
