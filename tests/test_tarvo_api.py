"""API client stand-in: job submission posts the job, and the credential goes only over https or
to this machine."""
import pytest
from aiohttp import web

import tarvo_api
from tarvo_core.agent.agent import Agent
from tarvo_core.config.runbook import TrainerConfig


@pytest.mark.parametrize("url, carries", [
    ("https://api.example/v1", True),
    ("http://127.0.0.1:8000/v1", True),
    ("http://localhost:8000/v1", True),
    ("http://[::1]:8000/v1", True),
    ("http://api.example/v1", False),
    ("http://10.0.0.1/v1", False),
    ("ftp://127.0.0.2/", True),
])
def test_credential_destinations(url, carries):
    assert tarvo_api._may_carry_credential(url) is carries
    headers = tarvo_api.APIVelmora(url, api_key="k").jobs._headers(url)
    assert ("Authorization" in headers) is carries


@pytest.mark.parametrize("method, path", [("submit_kubernetes", "/v1/jobs/kubernetes"),
                                          ("submit_tarvo", "/v1/jobs/tarvo")])
async def test_submission_posts_the_job(method, path):
    seen = []

    async def handler(request):
        seen.append((request.path, request.headers.get("Authorization"), await request.json()))
        return web.json_response({"job_id": "j1"})
    app = web.Application()
    app.router.add_post(path, handler)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    try:
        client = tarvo_api.APIVelmora(f"http://127.0.0.1:{port}/v1", api_key="secret")
        config = TrainerConfig(target={"local": {}})
        got = await getattr(client.jobs, method)(config, Agent("a", ["s"]), 3.0)
    finally:
        await runner.cleanup()
    assert got == {"job_id": "j1"}
    (p, auth, body), = seen
    assert auth == "Bearer secret"
    assert body["agent"] == {"name": "a", "skills": ["s"]} and body["training_cycles"] == 3
    assert body["config"]["target"]["local"]["address"] == "localhost:1337"


async def test_submission_failure_raises():
    client = tarvo_api.APIVelmora("http://127.0.0.1:9/v1", api_key=None)
    with pytest.raises(Exception):
        await client.jobs.submit_tarvo(TrainerConfig(target={"local": {}}), Agent("a"), 1)
