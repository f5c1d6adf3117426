"""Direct mode: the job description, and submission and listing through the kubectl stand-in's
forward of local port 8080 to a controller stand-in (aiohttp) at 127.0.0.3:8080; the
availability check with the real kubernetes client against the API stand-in."""
import asyncio
import contextlib
import json
import socket
import time

import pytest
from aiohttp import web

from k8s_standin import k8s, k8s_api, kubeconfig, kubectl  # noqa: F401  (fixtures)
from testkit import port_lock
from tarvo_core.agent import Agent
from tarvo_core.config.runbook import (PostProcessingConfig, TrainerConfig, TrainerJobConfig,
                                       TrainerTargetConfig)
from tarvo_core.config.trainer_target_kubernetes import TrainerTargetKubernetesConfig
from tarvo_core.config.trainer_target_local import TrainerTargetLocalConfig
from tarvo_core.networking import podstraighttools as pst

LOGGER = "tarvo_core.networking.podstraighttools"
CONTROLLER_HOST = "127.0.0.3"
FORWARD_KEY = "tarvo-train/deployment/tarvo-k8s-controller"
K8S = dict(image="trainer:1", namespace="ns-a", namespace_sims="ns-s", sim_cpu="2",
           sim_gpu=1, sim_memory="8Gi")


def k8s_config(dry_run=False, **target):
    config = TrainerConfig(target=TrainerTargetConfig(
        kubernetes=TrainerTargetKubernetesConfig(is_dev=True, **K8S), **target))
    config.flags.dry_run_enabled = dry_run
    return config


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


# ---- job description --------------------------------------------------------------------------

def test_job_config_for_a_kubernetes_target():
    config = k8s_config()
    config.active_working_directory = "/elsewhere"
    config.post_processing = PostProcessingConfig.model_validate({})
    config.target.config.sim_timeout = 7
    agent = Agent("a1", ["walk"])
    job = pst._generate_job_config(config, agent)
    assert type(job) is TrainerJobConfig
    assert job.flags is config.flags and job.env is config.env
    assert job.trainer is config.trainer and job.meta is config.meta
    assert job.agent == agent.to_json()
    assert job.target.kubernetes is None and job.target.local is None
    assert job.target.kubernetes_job.model_dump(include=set(K8S)) == K8S
    assert job.target.config.sim_timeout == 300
    assert job.active_working_directory == TrainerJobConfig(agent={}).active_working_directory
    assert job.post_processing == TrainerJobConfig(agent={}).post_processing


@pytest.mark.parametrize("config", [
    k8s_config(dry_run=True),
    TrainerConfig(target=TrainerTargetConfig(local=TrainerTargetLocalConfig())),
], ids=["dry-run", "local"])
def test_job_config_keeps_the_own_target(config):
    was = config.flags.dry_run_enabled
    job = pst._generate_job_config(config, Agent())
    assert job.target is config.target
    assert job.flags.dry_run_enabled is False and job.flags is not config.flags
    assert config.flags.dry_run_enabled is was  # the run's own flags stay as they were
    assert job.flags.model_dump(exclude={"dry_run_enabled"}) == config.flags.model_dump(
        exclude={"dry_run_enabled"})
    assert job.trainer is config.trainer


def test_job_config_errors_propagate():
    class Broken(Agent):
        def to_json(self):
            raise ValueError("no json")

    with pytest.raises(ValueError, match="no json"):
        pst._generate_job_config(k8s_config(), Broken())


# ---- submission and listing -------------------------------------------------------------------

def port_free(host, port):
    """Nothing listens on the port (connections of earlier tests waiting out their close do not
    count: the forward binds with address re-use)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


@pytest.fixture
async def controller(kubectl):
    """The job controller at 127.0.0.3:8080, reached through the forward of localhost:8080."""
    with port_lock(8080):
        if not (port_free("127.0.0.1", 8080) and port_free(CONTROLLER_HOST, 8080)):
            pytest.skip("port 8080 is taken")
        async for state in _controller(kubectl):
            yield state


async def _controller(kubectl):
    release = asyncio.Event()
    state = {"jobs": [], "status": 200, "hang": False}

    async def submit(request):
        if state["hang"]:
            await release.wait()
        if state["status"] != 200:
            return web.json_response({"error": "refused"}, status=state["status"])
        body = await request.json()
        state["jobs"].append(body)
        return web.json_response({"job_id": body["job_id"]})

    async def list_jobs(request):
        return web.json_response([{"job_id": j["job_id"]} for j in state["jobs"]])

    app = web.Application()
    app.router.add_post("/direct-mode/jobs", submit)
    app.router.add_get("/admin/jobs", list_jobs)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, CONTROLLER_HOST, 8080).start()
    kubectl.route(FORWARD_KEY, CONTROLLER_HOST)
    yield state
    release.set()
    await runner.cleanup()


FORWARD_ARGS = ["port-forward", "--address=127.0.0.1", "deployment/tarvo-k8s-controller",
                "8080:8080"]


async def test_submit_and_list(controller, kubectl, logs):
    config = k8s_config()
    agent = Agent("a1", ["walk"])
    job_id = await pst.submit_job(config, agent)
    assert isinstance(job_id, str) and len(job_id) == 6 and int(job_id, 16) >= 0
    assert config.trainer.training_cycles == 100
    [sent] = controller["jobs"]
    assert sent["job_id"] == job_id
    job = json.loads(sent["serialized_trainer"])
    assert job["trainer"]["training_cycles"] == 100 and job["flags"]["dry_run_enabled"] is False
    assert job["agent"] == agent.to_json()
    entries = ("local", "docker", "kubernetes", "kubernetes_job", "tarvo", "v2")
    assert [k for k in entries if job["target"][k] is not None] == ["kubernetes_job"]
    assert logs() == ["Opening port-forward to controller", f"Submitting job with ID {job_id}",
                      "Job submitted successfully", "Stopping the port forwarding"]
    assert kubectl.calls() == [FORWARD_ARGS + ["--namespace=tarvo-train"]]

    assert await pst.get_direct_mode_jobs() == [{"job_id": job_id}]
    assert kubectl.calls()[-1] == FORWARD_ARGS + ["--namespace=tarvo-train"]


async def test_submit_cycles_and_namespace(controller, kubectl):
    kubectl.route("team-b/deployment/tarvo-k8s-controller", CONTROLLER_HOST)
    config = k8s_config()
    assert await pst.submit_job(config, Agent(), 3.0, namespace="team-b")
    assert json.loads(controller["jobs"][0]["serialized_trainer"])["trainer"][
        "training_cycles"] == 3
    assert config.trainer.training_cycles == 3
    assert kubectl.calls() == [FORWARD_ARGS + ["--namespace=team-b"]]


@pytest.mark.parametrize("args, message", [
    (("3",), "Argument 'training_cycles' has incorrect type (expected int, got str)"),
    ((3, None), "Argument 'namespace' has incorrect type (expected str, got NoneType)"),
])
def test_submit_checks_at_call(args, message):
    with pytest.raises(TypeError) as e:
        pst.submit_job(k8s_config(), Agent(), *args)
    assert str(e.value) == message


async def test_submit_failures_are_logged(controller, kubectl, logs):
    controller["status"] = 500
    assert await pst.submit_job(k8s_config(), Agent()) is None
    error = logs("ERROR")
    assert len(error) == 1 and error[0].startswith("Unable to submit job: ") and "500" in error[0]
    assert logs()[-1] == "Stopping the port forwarding"


async def test_failure_before_the_forward(kubectl, logs):
    class Broken(Agent):
        def to_json(self):
            raise ValueError("no json")

    assert await pst.submit_job(k8s_config(), Broken()) is None
    assert logs() == ["Unable to submit job: no json"]
    assert kubectl.calls() == []


@pytest.fixture
def forward_port():
    """Host port 8080 of the forward, held against the tests of every suite on the machine."""
    with port_lock(8080):
        if not port_free("127.0.0.1", 8080):
            pytest.skip("port 8080 is taken")
        yield 8080


async def test_no_controller(kubectl, logs, forward_port):
    assert await pst.submit_job(k8s_config(), Agent()) is None
    assert logs("ERROR")[-1].startswith("Unable to submit job: ")
    assert logs()[-1] == "Stopping the port forwarding"
    assert await pst.get_direct_mode_jobs() == []
    assert logs("ERROR")[-1].startswith("Unable to retrieve direct mode jobs: ")
    assert logs()[-1] == "Stopping the port forwarding"


async def test_cancelled_submission_stops_the_forward(controller, logs):
    controller["hang"] = True
    task = asyncio.ensure_future(pst.submit_job(k8s_config(), Agent()))
    while not any(m.startswith("Submitting job") for m in logs()):
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert logs()[-1] == "Stopping the port forwarding" and not logs("ERROR")


@contextlib.asynccontextmanager
async def loop_lag():
    """The longest gap, in seconds, between the ticks of a 10 ms ticker while the block runs."""
    gaps = [0.0]

    async def tick():
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            gaps[0] = max(gaps[0], now - last)
            last = now

    ticker = asyncio.ensure_future(tick())
    await asyncio.sleep(0)
    try:
        yield gaps
    finally:
        ticker.cancel()


@pytest.mark.parametrize("call", [
    lambda: pst.submit_job(k8s_config(), Agent()),
    pst.get_direct_mode_jobs,
], ids=["submit", "list"])
async def test_the_forward_pause_leaves_the_loop_running(controller, call):
    async with loop_lag() as lag:
        await call()
    # The pause is 2 s: one that held the loop leaves a gap of at least that; a loop that ran
    # on shows one that long only when the machine stopped the process for the whole pause.
    assert lag[0] < 2.0


async def test_cancelled_during_the_pause(controller, kubectl, logs):
    task = asyncio.ensure_future(pst.submit_job(k8s_config(), Agent()))
    while not kubectl.calls():
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 30)
    assert logs() == ["Opening port-forward to controller", "Stopping the port forwarding"]
    assert controller["jobs"] == [] and port_free("127.0.0.1", 8080)


# ---- availability -----------------------------------------------------------------------------

@pytest.fixture
def kube_config_file(k8s, tmp_path, monkeypatch):
    from kubernetes.config import kube_config
    path = kubeconfig(k8s, tmp_path / "kubeconfig")
    monkeypatch.setattr(kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(path))
    return path


def test_direct_mode_available(k8s, kube_config_file, logs):
    k8s.deployments.add(("tarvo-train", "k8s-controller"))
    assert pst.is_direct_mode_available() is True
    assert k8s.paths() == ["/apis/apps/v1/namespaces/tarvo-train/deployments/k8s-controller"]
    assert all(authorised for *_, authorised in k8s.requests)


def test_direct_mode_unavailable(k8s, kube_config_file, logs, tmp_path, monkeypatch):
    assert pst.is_direct_mode_available() is False  # no deployment
    from kubernetes.config import kube_config
    monkeypatch.setattr(kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(tmp_path / "none"))
    assert pst.is_direct_mode_available() is False  # no configuration file
    debug = logs("DEBUG")
    assert len(debug) == 2 and all(m.startswith("Unable to load Kubernetes config: ")
                                   for m in debug)
    assert not logs("ERROR")
