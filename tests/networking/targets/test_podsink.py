"""Kubernetes pod targets with the real kubernetes client against the loopback API stand-in:
manifest, status derivation, address (direct and through the kubectl stand-in), start, stop,
log following and the availability check."""
import socket
import time
from concurrent import futures

import grpc
import pytest
from kubernetes import client
from kubernetes.config.config_exception import ConfigException

from testkit import free_port, port_lock, taken_draw
from k8s_standin import k8s, k8s_api, kubectl  # noqa: F401  (fixtures)
from tarvo_core.config.runbook import TrainerConfig, TrainerTargetConfig
from tarvo_core.config.trainer_target_kubernetes_job import TrainerTargetKubernetesJobConfig
from tarvo_core.networking import wiretools
from tarvo_core.networking.grpc import is_channel_available
from tarvo_core.networking.remote_controller.targets import RemoteControllerKubernetes
from tarvo_core.networking.remote_perceptor.targets import RemotePerceptorKubernetes
from tarvo_core.networking.remote_skill.targets.abilitypod import RemoteSkillKubernetes
from tarvo_core.networking.sim.targets.emupod import SimKubernetes
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.targets import BaseKuberenetesTarget, podsink
from tarvo_core.settings import settings

LOGGER = "tarvo_core.networking.targets.podsink"
NS = "sims"


class PlainPod(BaseKuberenetesTarget):
    def __init__(self, id, config, port):
        self.image = "plain:1"
        super().__init__(id, config, port)


def job_config(**kw):
    fields = dict(image="sim:2.0", namespace_sims=NS, job_id="job-1", k8s_id="k8s-1",
                  node_selector_agentpool="pool-a")
    fields.update(kw)
    return TrainerConfig(target=TrainerTargetConfig(
        kubernetes_job=TrainerTargetKubernetesJobConfig(**fields)))


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


def pod(*conditions, ip=None):
    return client.V1Pod(status=client.V1PodStatus(
        pod_ip=ip, conditions=[client.V1PodCondition(type=t, status=s) for t, s in conditions]))


# ---- construction and manifest ----------------------------------------------------------------

def test_manifest(k8s):
    t = PlainPod("sim-0a1b2c3d4e", job_config(), 1337)
    env = settings.TARVO_ENV.value
    assert t.kube_pod_manifest == {
        "apiVersion": "v1", "kind": "Pod",
        "metadata": {"name": "sim-0a1b2c3d4e", "namespace": NS,
                     "labels": {"jobId": "job-1", "k8sId": "k8s-1"}},
        "spec": {
            "nodeSelector": {"agentpool": "pool-a"},
            "containers": [{
                "image": "plain:1", "name": "remote-env",
                "ports": [{"containerPort": 1337, "protocol": "TCP"}],
                "env": [{"name": "TARVO_ENV", "value": env}, {"name": "HOST", "value": "0.0.0.0"},
                        {"name": "PORT", "value": "1337"}],
                "terminationMessagePolicy": "FallbackToLogsOnError"}],
            "imagePullSecrets": [{"name": "tarvo-registry"}],
            "terminationGracePeriodSeconds": 10}}
    m = t.kube_pod_manifest
    assert list(m) == ["apiVersion", "kind", "metadata", "spec"]
    assert list(m["spec"]) == ["nodeSelector", "containers", "imagePullSecrets",
                               "terminationGracePeriodSeconds"]
    assert list(m["spec"]["containers"][0]) == ["image", "name", "ports", "env",
                                                "terminationMessagePolicy"]
    assert isinstance(t, SimStrategy) and t.get_status() == SimStatus.SIM_REQUESTED
    assert (t.id, t.port, t.kube_pod_address, t.get_id()) == ("sim-0a1b2c3d4e", 1337, None,
                                                              "sim-0a1b2c3d4e")
    assert isinstance(t.kube_api, client.CoreV1Api)
    assert not hasattr(t, "thread_port_forward") and not hasattr(t, "thread_port_forward_port_host")
    assert k8s.requests == []  # construction creates nothing


@pytest.mark.parametrize("regcred, secret", [(None, "tarvo-registry"), ("", "tarvo-registry"),
                                             ("mine", "mine")])
def test_pull_secret(k8s, regcred, secret):
    t = PlainPod("p", job_config(regcred=regcred), 80)
    assert t.kube_pod_manifest["spec"]["imagePullSecrets"] == [{"name": secret}]


@pytest.mark.parametrize("job_id, k8s_id, labels, warned", [
    (None, "k", {"jobId": "unknown", "k8sId": "k"}, ["job_id"]),
    (None, None, {"jobId": "unknown", "k8sId": "unknown"}, ["job_id", "k8s_id"]),
    ("j", None, {"jobId": "j", "k8sId": "unknown"}, ["k8s_id"]),
    ("j", "k", {"jobId": "j", "k8sId": "k"}, []),
])
def test_labels_and_warnings(k8s, logs, job_id, k8s_id, labels, warned):
    t = PlainPod("p", job_config(job_id=job_id, k8s_id=k8s_id), 80)
    assert t.kube_pod_manifest["metadata"]["labels"] == labels
    assert logs("WARNING") == [
        f"{w} was not set properly - the simulator pod will not have the correct labels and may "
        "be prematurely cleaned up by the quorvanel controller" for w in warned]


CONCRETE = [
    (SimKubernetes, "sim:2.0", "1000m", "4Gi"),
    (RemoteSkillKubernetes, "tarvoinc/remote-skill:latest", "100m", "250Mi"),
    (RemotePerceptorKubernetes, "tarvoinc/remote-perceptor:latest", "100m", "250Mi"),
    (RemoteControllerKubernetes, "tarvoinc/remote-controller:latest", "100m", "250Mi"),
]


@pytest.mark.parametrize("cls, image, cpu, memory", CONCRETE, ids=[c[0].__name__ for c in CONCRETE])
def test_concrete_targets(k8s, cls, image, cpu, memory):
    a = cls("res-a", job_config(), 1337.0)
    b = cls(id="res-b", config=job_config(), port=1337)
    assert isinstance(a, BaseKuberenetesTarget) and type(a.port) is int and a.port == 1337
    assert (a.image, a.max_resources) == (image, {"cpu": cpu, "memory": memory})
    container = a.kube_pod_manifest["spec"]["containers"][0]
    assert container["image"] == image
    assert container["resources"] == {"requests": {"cpu": cpu, "memory": memory}}
    a.max_resources["cpu"] = "9"
    assert container["resources"]["requests"]["cpu"] == cpu
    assert b.max_resources == {"cpu": cpu, "memory": memory}
    assert b.kube_pod_manifest["spec"]["containers"][0]["resources"]["requests"]["cpu"] == cpu
    assert cls.ensure_is_available() is True


@pytest.mark.parametrize("cls", [PlainPod, SimKubernetes, RemoteSkillKubernetes])
@pytest.mark.parametrize("args, message", [
    ((None, 1337), "Argument 'id' has incorrect type (expected str, got NoneType)"),
    (("r", "1337"), "Argument 'port' has incorrect type (expected int, got str)"),
])
def test_constructor_checks(k8s, cls, args, message):
    t = cls.__new__(cls)
    with pytest.raises(TypeError) as e:
        t.__init__(args[0], job_config(), args[1])
    assert str(e.value) == message
    assert not hasattr(t, "id") and not hasattr(t, "config")


def test_sim_without_job_record(k8s):
    with pytest.raises(AttributeError):
        SimKubernetes("r", TrainerConfig(), 1337)


def test_outside_a_cluster(monkeypatch, logs):
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    with pytest.raises(ConfigException):
        RemoteSkillKubernetes("r", job_config(), 1337)
    with pytest.raises(Exception) as e:
        BaseKuberenetesTarget.ensure_is_available()
    assert str(e.value).startswith("Kubernetes is not available, ")
    detail = str(e.value)[len("Kubernetes is not available, "):]
    assert logs() == ["Loading Kubernetes configuration",
                      "Failed to load in-cluster config: " + detail]


def test_ensure_is_available(k8s, logs):
    assert SimKubernetes.ensure_is_available() is True
    assert logs("DEBUG") == ["Loading Kubernetes configuration",
                             "Kubernetes configuration loaded successfully"]


# ---- status derivation ------------------------------------------------------------------------

S = SimStatus


@pytest.mark.parametrize("conditions, status", [
    ((), S.SIM_AWAIT_SCALE_OUT),
    ((("PodScheduled", "False"), ("Initialized", "Unknown")), S.SIM_AWAIT_SCALE_OUT),
    ((("PodScheduled", "True"),), S.SIM_SCHEDULED),
    ((("PodScheduled", "True"), ("Initialized", "True")), S.SIM_CREATING),
    ((("Initialized", "True"), ("PodScheduled", "True")), S.SIM_CREATING),
    ((("PodScheduled", "False"), ("Ready", "True")), S.SIM_STARTED),
    ((("Ready", "True"),), S.SIM_STARTED),
    ((("ContainersReady", "True"),), S.SIM_AWAIT_SCALE_OUT),
    ((("PodScheduled", "True"), ("Initialized", "True"), ("ContainersReady", "True"),
      ("Ready", "False")), S.SIM_CREATING),
])
def test_process_pod_status(k8s, logs, conditions, status):
    t = PlainPod("p", job_config(), 80)
    ts = t.get_status_ts()
    t._process_pod_status(pod(*conditions))
    assert t.get_status() == status and t.get_status_ts() == ts
    off = "[p] Port forwarding disabled, not forwarding"
    assert logs("DEBUG") == ([off] if status == S.SIM_STARTED else [])


@pytest.mark.parametrize("held, replaced", [
    (S.SIM_REQUESTED, True), (S.SIM_INITIALIZING, True), (S.SIM_SCHEDULED, True),
    (S.SIM_STARTED, True), (S.SIM_CLIENT_CONNECTED, False), (S.SIM_CLIENT_DISCONNECTED, False),
    (S.SIM_STOPPING, False), (S.SIM_STOPPED, False),
])
def test_derivation_keeps_pool_statuses(k8s, held, replaced):
    t = PlainPod("p", job_config(), 80)
    t.set_status(held)
    t._process_pod_status(pod(("PodScheduled", "True")))
    assert t.get_status() == (S.SIM_SCHEDULED if replaced else held)


def test_derivation_without_conditions_raises(k8s):
    t = PlainPod("p", job_config(), 80)
    with pytest.raises(TypeError):
        t._process_pod_status(client.V1Pod(status=client.V1PodStatus()))


# ---- life cycle against the API stand-in -------------------------------------------------------

def reads(k8s, name):
    return k8s.paths("GET").count(f"/api/v1/namespaces/{NS}/pods/{name}")


def test_start_address_and_stop(k8s, logs):
    t = SimKubernetes("sim-1", job_config(), 1337)
    with pytest.raises(TypeError):
        t.start(version=3)
    assert k8s.requests == []
    created = t.start(version="9.9")
    assert isinstance(created, client.V1Pod) and created.metadata.name == "sim-1"
    assert k8s.pods[(NS, "sim-1")] == t.kube_pod_manifest
    assert all(authorised for *_, authorised in k8s.requests)

    t.set_status(S.SIM_INITIALIZING)
    k8s.set_status(NS, "sim-1", [("PodScheduled", "True")])
    assert t.get_address() is None
    assert logs("DEBUG")[-1] == "[sim-1] Awaiting Pod IP (status: 'SimStatus.SIM_SCHEDULED')"
    assert t.kube_pod_address is None

    k8s.set_status(NS, "sim-1", [("PodScheduled", "True"), ("Ready", "True")], ip="10.1.2.3")
    assert t.get_address() == "10.1.2.3:1337"
    assert t.get_status() == S.SIM_STARTED
    n = reads(k8s, "sim-1")
    assert t.get_address() == "10.1.2.3:1337" and reads(k8s, "sim-1") == n
    for kept in (S.SIM_CLIENT_CONNECTED, S.SIM_CLIENT_DISCONNECTED):
        t.set_status(kept)
        assert t.get_address() == "10.1.2.3:1337" and reads(k8s, "sim-1") == n
        assert t.get_status() == kept
    t.set_status(S.SIM_INITIALIZING)  # anything else reads the pod again
    assert t.get_address() == "10.1.2.3:1337" and reads(k8s, "sim-1") == n + 1
    assert t.get_status() == S.SIM_STARTED

    t.stop()
    assert (NS, "sim-1") not in k8s.pods
    assert t.kube_pod_address == "10.1.2.3:1337" and t.get_status() == S.SIM_STARTED
    t.stop()
    assert logs("ERROR")[0].startswith(f"[sim-1] Failed to delete pod {NS}/sim-1 : (404)")
    t.set_status(S.SIM_INITIALIZING)
    with pytest.raises(client.ApiException):  # the pod is gone
        t.get_address()


def test_start_refused_by_the_api(k8s):
    SimKubernetes("dup", job_config(), 1337).start()
    with pytest.raises(client.ApiException) as e:
        SimKubernetes("dup", job_config(), 1337).start()
    assert e.value.status == 409


def test_print_logs(k8s, logs):
    t = RemoteControllerKubernetes("ctl-1", job_config(), 1337)
    t.start()
    k8s.logs[(NS, "ctl-1", "remote-env")] = ["first line", "", "  third  ", "caf\u00e9 tail"]
    t.print_logs()
    assert not t.thread_container_sim_logs.daemon
    t.thread_container_sim_logs.join(20)
    assert logs("INFO") == ["[ctl-1] Opening logs for container 'remote-env'",
                            "[ctl-1] first line", "[ctl-1] ", "[ctl-1] third",
                            "[ctl-1] caf\u00e9 tail"]
    method, path, query, _ = k8s.requests[-1]
    assert (method, path) == ("GET", f"/api/v1/namespaces/{NS}/pods/ctl-1/log")
    assert query["container"] == ["remote-env"] and query["follow"] == ["true"]


# ---- port forwarding --------------------------------------------------------------------------

@pytest.fixture(params=["free", "taken"])
def first_local_draw(request):
    """None, or the first local port drawn for a forwarder, which another program took (it
    listens there) before the forwarder's child could bind it."""
    if request.param == "free":
        yield None
    else:
        with taken_draw(wiretools) as port:
            yield port


def test_forwarded_address(k8s, kubectl, logs, first_local_draw):
    t = SimKubernetes("sim-f", job_config(port_forward=True), 1337)
    t.start()
    t.set_status(S.SIM_INITIALIZING)
    k8s.set_status(NS, "sim-f", [("PodScheduled", "True"), ("Initialized", "True")],
                   ip="127.0.0.9")
    assert t.get_address() is None
    assert logs("DEBUG")[-1] == "[sim-f] Awaiting port forward (status: 'SimStatus.SIM_CREATING')"
    assert not hasattr(t, "thread_port_forward") and kubectl.calls() == []

    kubectl.route(f"{NS}/sim-f", "127.0.0.9")
    k8s.set_status(NS, "sim-f", [("Ready", "True")], ip="127.0.0.9")
    began = time.monotonic()
    address = t.get_address()  # starts the forwarder: its address only once it listens
    assert time.monotonic() - began >= 1.0
    # A forwarder whose child could not bind its local port (another program took it) ends; a
    # later call starts another on a port drawn again.
    deadline = time.monotonic() + 60
    while address is None and time.monotonic() < deadline:
        time.sleep(0.05)
        address = t.get_address()
    local = t.thread_port_forward_port_host
    forwarder = t.thread_port_forward
    assert address == f"localhost:{local}" and forwarder.listening.is_set(), address
    assert local != first_local_draw
    assert forwarder.is_alive() and (forwarder.service_name, forwarder.remote_port,
                                     forwarder.local_port, forwarder.namespace) == (
        "sim-f", 1337, local, NS)
    assert "[sim-f] Port forwarding enabled. note: this is meant for development, testing and " \
           "debugging only and unstable by nature" in logs("DEBUG")

    t.set_status(S.SIM_CLIENT_CONNECTED)  # the cached address serves; no second forwarder
    assert t.get_address() == address
    t.set_status(S.SIM_INITIALIZING)
    assert t.get_address() == address and t.thread_port_forward is forwarder
    calls = kubectl.calls()
    assert calls[-1] == ["port-forward", "--address=127.0.0.1", "sim-f", f"{local}:1337",
                         f"--namespace={NS}"]
    assert [c[2] for c in calls] == ["sim-f"] * len(calls)
    if first_local_draw is not None:
        assert calls[0][3] == f"{first_local_draw}:1337"

    t.stop()
    assert forwarder.stop_event.wait(10)
    assert (NS, "sim-f") not in k8s.pods


@pytest.fixture
def pod_server():
    """A gRPC server at a pod address 127.0.0.N (port 1337 when free there, else another)."""
    with port_lock(1337):
        for n in range(50, 60):
            host = f"127.0.0.{n}"
            for port in (1337, free_port()):
                server = pod_grpc_server()
                try:
                    bound = server.add_insecure_port(f"{host}:{port}")
                except RuntimeError:
                    bound = 0
                if bound:
                    server.start()
                    yield host, port
                    server.stop(None)
                    return
    pytest.fail("no loopback address to serve a pod on")


def pod_grpc_server():
    # Without the port shared (gRPC's default): a port that another process holds on the same
    # address fails the bind here instead of splitting the connections between the two.
    return grpc.server(futures.ThreadPoolExecutor(2), options=[("grpc.so_reuseport", 0)])


@pytest.mark.parametrize("forward", [False, True])
def test_pool_gets_a_ready_simulator(k8s, kubectl, pod_server, forward):
    host, port = pod_server
    t = SimKubernetes("sim-pool", job_config(port_forward=forward), port)
    t.start()
    t.set_status(S.SIM_INITIALIZING)
    kubectl.route(f"{NS}/sim-pool", host)
    steps = [([], None), ([("PodScheduled", "True")], None),
             ([("PodScheduled", "True"), ("Initialized", "True")], host),
             ([("PodScheduled", "True"), ("Initialized", "True"), ("Ready", "True")], host)]
    seen = []
    address = None
    for conditions, ip in steps + [steps[-1]] * 20:
        k8s.set_status(NS, "sim-pool", conditions, ip=ip)
        address = t.get_address()
        seen.append(t.get_status())
        if address and is_channel_available(address):
            break
        time.sleep(0.2)
    # Direct, the server answers at its IP before the pod reads Ready; forwarded, the address
    # waits for the forwarder that the Ready pod starts.
    assert seen[:3] == [S.SIM_AWAIT_SCALE_OUT, S.SIM_SCHEDULED, S.SIM_CREATING]
    assert seen[-1] == (S.SIM_STARTED if forward else S.SIM_CREATING)
    assert address == (f"localhost:{t.thread_port_forward_port_host}" if forward
                       else f"{host}:{port}")
    assert is_channel_available(address)
    t.stop()
    if forward:
        assert t.thread_port_forward.stop_event.wait(10)


def test_a_drawn_local_port_taken_is_drawn_again(k8s, kubectl, pod_server, monkeypatch):
    """The forwarded address is given once the forwarder listens on it: a drawn local port that
    another program took before the forwarder bound it is drawn again, and that program is never
    reached."""
    host, port = pod_server
    with socket.socket() as stranger:
        stranger.bind(("127.0.0.1", 0))
        stranger.listen()
        taken = stranger.getsockname()[1]
        draws = [taken]
        draw = wiretools.get_free_port
        monkeypatch.setattr(wiretools, "get_free_port",
                            lambda *a: draws.pop() if draws else draw(*a))
        t = SimKubernetes("sim-taken", job_config(port_forward=True), port)
        t.start()
        kubectl.route(f"{NS}/sim-taken", host)
        k8s.set_status(NS, "sim-taken", [("PodScheduled", "True"), ("Initialized", "True"),
                                         ("Ready", "True")], ip=host)
        deadline = time.monotonic() + 30
        address = None
        while address is None and time.monotonic() < deadline:
            address = t.get_address()
            time.sleep(0.1)
        local = t.thread_port_forward_port_host
        assert local != taken and address == f"localhost:{local}", address
        assert is_channel_available(address)
        stranger.setblocking(False)
        with pytest.raises(BlockingIOError):
            stranger.accept()
    t.stop()
    assert t.thread_port_forward.stop_event.wait(10)


@pytest.fixture
def pod_at_1337():
    """A gRPC server at a pod address 127.0.0.N:1337, the port of every Kubernetes-job resource."""
    with port_lock(1337):
        for n in range(60, 70):
            server = pod_grpc_server()
            try:
                bound = server.add_insecure_port(f"127.0.0.{n}:1337")
            except RuntimeError:
                bound = 0
            if bound:
                server.start()
                yield f"127.0.0.{n}"
                server.stop(None)
                return
    pytest.skip("port 1337 is taken on the loopback addresses")


@pytest.mark.parametrize("forward", [False, True])
async def test_resource_pool_of_simulator_pods(k8s, kubectl, pod_at_1337, forward):
    from tarvo_core.networking.fleetcore import BaseMgr
    host = pod_at_1337
    k8s.set_default_status([("PodScheduled", "True"), ("Initialized", "True"),
                            ("Ready", "True")], ip=host)
    kubectl.route(f"{NS}/*", host)
    pool = BaseMgr(job_config(port_forward=forward))
    pool.resource_cls = SimKubernetes
    try:
        sim_id = await pool.create()
        target = pool.get_sim(sim_id)
        assert (NS, sim_id) in k8s.pods and target.port == 1337
        assert pool.sim_get_status(sim_id) == S.SIM_STARTED
        address = pool.sim_get_address(sim_id)
        assert address == (f"localhost:{target.thread_port_forward_port_host}" if forward
                           else f"{host}:1337")
        assert is_channel_available(address)
        await pool.sim_stop(sim_id)
        assert (NS, sim_id) not in k8s.pods and sim_id not in pool.sims
        if forward:
            assert target.thread_port_forward.stop_event.wait(10)
    finally:
        pool.watchdog_thread.stop()


def test_get_random_string():
    value = podsink.get_random_string()
    assert len(value) == 7 and value.isalnum() and value.isascii()
    assert podsink.get_random_string(0) == "" and podsink.get_random_string(-3) == ""
    assert len(podsink.get_random_string(40)) == 40
