"""PortForwarder against the kubectl stand-in (a real child relaying real connections), and
random_id."""
import contextlib
import logging
import os
import socket
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from testkit import bind_retrying, free_port, run_child, taken_draw
from k8s_standin import kubectl  # noqa: F401  (fixture)
from tarvo_core.networking import podtools
from tarvo_core.networking.podtools import PortForwarder, random_id

LOGGER = "tarvo_core.networking.podtools"
PY_ROOT = str(Path(podtools.__file__).resolve().parents[2])


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda level=None: [(r.levelname, r.getMessage()) for r in caplog.records
                               if r.name == LOGGER and level in (None, r.levelname)]


@contextlib.contextmanager
def echo_serving():
    """A TCP echo server on 127.0.0.2 (a pod's address), at a port that free_port keeps
    reserved on 127.0.0.1, where a forward of the same port number listens: yields its port."""
    def bound():
        s = socket.socket()
        try:
            s.bind(("127.0.0.2", free_port()))
        except OSError:
            s.close()
            raise
        return s
    # A process that drew the number before it was reserved may listen on 0.0.0.0 there.
    srv = bind_retrying(bound)
    srv.listen(8)
    stop = threading.Event()

    def serve():
        srv.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except OSError:
                continue
            with conn:
                data = conn.recv(1024)
                conn.sendall(b"echo:" + data)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        yield srv.getsockname()[1]
    finally:
        stop.set()
        t.join(5)
        srv.close()


@pytest.fixture
def echo_server():
    with echo_serving() as port:
        yield port


@pytest.fixture(params=["free", "taken"])
def first_draw(request):
    """None, or the next port drawn here, which another program took (it listens there) after
    it was drawn."""
    if request.param == "free":
        yield None
    else:
        with taken_draw(sys.modules[__name__], "free_port") as port:
            yield port


def listening_forwarder(start, kubectl, caplog, attempts=5):
    """start() -> a started PortForwarder whose local port it drew; returned once its child
    listens there. A child that could not (a process that drew the port before it was reserved
    listens there) ends: what that start logged and the child's call are dropped, and start is
    called again."""
    for _ in range(attempts):
        f = start()
        deadline = time.monotonic() + 30
        while not (f.listening.is_set() or f.stop_event.is_set()) and time.monotonic() < deadline:
            time.sleep(0.02)
        if f.listening.is_set():
            return f
        said = caplog.messages
        f.stop()
        if not any(m.startswith(f"Unable to listen on port {f.local_port}:") for m in said):
            pytest.fail(f"the forwarder did not listen within 30 s; it logged {said}",
                        pytrace=False)
        caplog.clear()
        kubectl.log_file.unlink(missing_ok=True)
    pytest.fail(f"no drawn port stayed free for the forwarder: {said}", pytrace=False)


def connect_when_up(port, payload, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(payload)
                reply = s.recv(1024)
                if reply:
                    return reply
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError(f"nothing forwarded on {port}")


@pytest.mark.parametrize("local, namespace", [(None, None), (0, ""), (4321, "ns")])
def test_fields(local, namespace):
    f = PortForwarder("pod-a", 1337, local, namespace)
    assert isinstance(f, threading.Thread) and f.daemon
    assert (f.service_name, f.remote_port, f.local_port, f.namespace) == (
        "pod-a", 1337, local or 1337, namespace)
    assert not f.stop_event.is_set() and not hasattr(f, "process")
    f.stop()  # never started: nothing to do


def test_forwards_and_stops(kubectl, echo_server, first_draw, logs, caplog):
    kubectl.route("sims/pod-a", "127.0.0.2")

    def start():
        f = PortForwarder(service_name="pod-a", remote_port=echo_server, local_port=free_port(),
                          namespace="sims")
        f.start()
        return f
    f = listening_forwarder(start, kubectl, caplog)
    local = f.local_port
    assert local != first_draw
    assert connect_when_up(local, b"hi") == b"echo:hi"
    # Standard output and standard error come through one pipe, read for the log; the child's
    # notes that it listens and of each connection are not errors.
    out, err = (os.readlink(f"/proc/{f.process.pid}/fd/{fd}") for fd in (1, 2))
    assert out == err and out.startswith("pipe:")
    assert logs("ERROR") == []
    argv = ["port-forward", "--address=127.0.0.1", "pod-a", f"{local}:{echo_server}",
            "--namespace=sims"]
    assert kubectl.calls() == [argv]
    command = " ".join(["kubectl"] + argv)
    assert logs("DEBUG") == [("DEBUG", f"Starting port forwarding: '{command}' (port remote: "
                                       f"{echo_server} -> port local: {local})")]
    f.stop()
    f.stop()
    assert f.stop_event.wait(10)
    f.join(10)
    assert f.process.returncode == -9 and not f.listening.is_set()
    assert logs("INFO") == [("INFO", "Error while port forwarding: Port forwarding exited with "
                                     "code -9")]


def test_no_namespace_argument(kubectl, first_draw, caplog):
    kubectl.route("default/pod-b", "127.0.0.2")
    with contextlib.ExitStack() as servers:
        def start():
            f = PortForwarder("pod-b", servers.enter_context(echo_serving()), None, "")
            f.start()
            return f
        f = listening_forwarder(start, kubectl, caplog)
        port = f.remote_port
        assert f.local_port == port != first_draw
        assert connect_when_up(port, b"x") == b"echo:x"  # the same port number locally
        f.stop()
        assert f.stop_event.wait(10)
    assert kubectl.calls() == [["port-forward", "--address=127.0.0.1", "pod-b", f"{port}:{port}"]]


@pytest.mark.parametrize("service, namespace, error", [
    ("pod", "Bad_Name", "Invalid namespace: Bad_Name"),
    ("pod", "-n", "Invalid namespace: -n"),
    ("pod", "a" * 64, "Invalid namespace: " + "a" * 64),
    ("pod", "ns --kubeconfig=/x", "Invalid namespace: ns --kubeconfig=/x"),
    ("--kubeconfig=/x", "ns", "Invalid service name: --kubeconfig=/x"),
    (5, None, "sequence item 3: expected str instance, int found"),
])
def test_refused_before_the_child(kubectl, logs, service, namespace, error):
    f = PortForwarder(service, 80, 8081, namespace)
    f.start()
    assert f.stop_event.wait(10)
    assert logs("INFO") == [("INFO", "Error while port forwarding: " + error)]
    assert kubectl.calls() == [] and not hasattr(f, "process")


@pytest.mark.parametrize("remote, local, error", [
    (80, "--kubeconfig=/tmp/evil", "Invalid local port: --kubeconfig=/tmp/evil"),
    ("--kubeconfig=/tmp/evil", None, "Invalid remote port: --kubeconfig=/tmp/evil"),
    ("80", 8081, "Invalid remote port: 80"),
    (80, 65536, "Invalid local port: 65536"),
    (-1, 8081, "Invalid remote port: -1"),
    (True, 8081, "Invalid remote port: True"),
    (80.0, 8081, "Invalid remote port: 80.0"),
    (2**70, 8081, f"Invalid remote port: {2**70}"),
])
def test_ports_refused_before_the_child(kubectl, logs, remote, local, error):
    f = PortForwarder("svc", remote, local)
    f.start()
    assert f.stop_event.wait(10)
    assert logs("INFO") == [("INFO", "Error while port forwarding: " + error)]
    assert kubectl.calls() == [] and not hasattr(f, "process")


@pytest.mark.parametrize("script, errors, info", [
    ({"stderr": ["one", "  two  ", ""], "exit": 0}, ["one", "two", ""], []),
    ({"stderr": ["bad \udcff byte", "after"], "exit": 3}, ["bad \ufffd byte", "after"],
     ["Error while port forwarding: Port forwarding exited with code 3"]),
    (None, ['Error from server (NotFound): pods "svc" not found'],
     ["Error while port forwarding: Port forwarding exited with code 1"]),
])
def test_child_stderr_and_exit(kubectl, logs, script, errors, info):
    if script is not None:
        kubectl.route("ns/svc", script)
    f = PortForwarder("svc", 80, free_port(), "ns")
    f.start()
    assert f.stop_event.wait(15)
    f.join(5)
    assert [m for _, m in logs("ERROR")] == errors
    assert [m for _, m in logs("INFO")] == info
    assert f.process.stdout.closed and not f.listening.is_set()


def test_a_taken_local_port_is_refused(kubectl, logs):
    """A local port that another program holds is never listened on: the child says so, naming
    the port, and ends."""
    kubectl.route("ns/svc", "127.0.0.2")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        f = PortForwarder("svc", 80, port, "ns")
        f.start()
        assert f.stop_event.wait(15)
    assert not f.listening.is_set()
    assert [m for _, m in logs("ERROR")] == [f"Unable to listen on port {port}: [Errno 98] "
                                             f"Address already in use"]
    assert logs("INFO") == [("INFO", "Error while port forwarding: Port forwarding exited with "
                                     "code 1")]


def test_kubectl_missing(monkeypatch, tmp_path, logs):
    monkeypatch.setenv("PATH", str(tmp_path))
    f = PortForwarder("svc", 80)
    f.start()
    assert f.stop_event.wait(10)
    assert logs("INFO") == [("INFO", "Error while port forwarding: [Errno 2] No such file or "
                                     "directory: 'kubectl'")]
    f.stop()


def test_stop_before_start_keeps_the_child_from_starting(kubectl):
    kubectl.route("ns/svc", "127.0.0.1")
    f = PortForwarder("svc", 80, free_port(), "ns")
    f.stop()
    f.start()
    assert f.stop_event.wait(10)
    assert kubectl.calls() == [] and not hasattr(f, "process")


@pytest.mark.parametrize("end", ["exit", "killed"])
def test_live_children_end_with_the_interpreter(kubectl, echo_server, tmp_path, end):
    """At the interpreter's exit, or when the process is killed outright."""
    kubectl.route("ns/svc", "127.0.0.2")
    local = free_port()
    script = textwrap.dedent(f"""
        import os, signal, socket, sys, time
        sys.path[:0] = [{PY_ROOT!r}]
        from tarvo_core.networking.podtools import PortForwarder
        f = PortForwarder("svc", {echo_server}, {local}, "ns")
        f.start()
        deadline = time.time() + 15
        while not hasattr(f, "process") and time.time() < deadline:
            time.sleep(0.02)
        print(f.process.pid, flush=True)
        if {end == "killed"}:
            os.kill(os.getpid(), signal.SIGKILL)
    """)
    out = run_child([sys.executable, "-c", script], capture_output=True, text=True,
                    timeout=60, env=os.environ.copy())
    assert out.returncode == (-9 if end == "killed" else 0), out.stderr
    pid = int(out.stdout.split()[0])
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        pytest.fail("the kubectl child outlived the interpreter")


@pytest.mark.parametrize("length, size", [(6, 6), (7, 6), (8, 8), (1, 0), (0, 0)])
def test_random_id(length, size):
    value = random_id(length)
    assert len(value) == size and all(c in "0123456789abcdef" for c in value)


def test_random_id_default_and_errors():
    ids = {random_id() for _ in range(50)}
    assert len(ids) > 45 and all(len(i) == 6 for i in ids)
    with pytest.raises(ValueError):
        random_id(-4)
    with pytest.raises(TypeError):
        random_id("6")
    assert podtools.logger.name == LOGGER
