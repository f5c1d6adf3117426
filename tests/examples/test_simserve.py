"""The example simulator server's command line: `python -m tarvo_core.examples.simserve` serves on
loopback by default, hands --env_init to the simulator's `make` under the request's own values,
and rejects settings that are not a dictionary literal."""
import asyncio
import ipaddress
import os
import re
import signal
import subprocess
import sys

import psutil
import pytest

from testkit import PY_ROOT, ROOT, free_port, run_child, serve_child, wait_until
from tarvo_core.networking.sim.client import make


ENV = dict(os.environ, PYTHONPATH=str(PY_ROOT))


@pytest.fixture
def server(tmp_path):
    """start(*args) -> (process, port) of the simulator served on a port of its own, once it
    listens there; its output goes to process.log (a Path)."""
    procs = []

    def start(*args):
        log = tmp_path / f"server-{len(procs)}.log"
        proc, port = serve_child(
            lambda port: [sys.executable, "-m", "tarvo_core.examples.simserve", "--port",
                          str(port), *args], log, timeout=20, env=ENV)
        proc.log = log
        procs.append(proc)
        return proc, port

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)


async def episode_length(port, protocol, env_init=None):
    client = make("run", "sim", "env", f"127.0.0.1:{port}", {}, protocol=protocol)
    await client.init()
    try:
        await client.make(env_init=env_init)
        await client.reset()
        for t in range(1, 50):
            _, _, terminated, _, _ = await client.step(1)
            if terminated:
                return t
    finally:
        await client.disconnect()


@pytest.mark.parametrize("protocol", ["grpc", "http"])
async def test_serves_on_loopback_with_its_env_init(server, protocol):
    proc, port = server("--protocol", protocol, "--env_init", "{'horizon': 3}")
    listening = [ipaddress.ip_address(c.laddr.ip)
                 for c in psutil.Process(proc.pid).net_connections("inet")
                 if c.status == psutil.CONN_LISTEN]
    assert listening and all((getattr(a, "ipv4_mapped", None) or a).is_loopback for a in listening)
    assert await episode_length(port, protocol) == 3            # the command line's horizon
    assert await episode_length(port, protocol, {"horizon": 2}) == 2   # the request's wins
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(20) == 0, proc.log.read_text()
    assert f"Serving CounterSim on 127.0.0.1:{port} over {protocol}" in proc.log.read_text()


def test_default_settings_leave_the_simulator_defaults(server):
    _, port = server()
    assert asyncio.run(episode_length(port, "grpc")) == 10


@pytest.mark.parametrize("text, error", [
    ("[1, 2]", "not a dictionary"),
    ("{'a': open('x')}", "not a Python literal"),
    ("{", "not a Python literal"),
])
def test_bad_env_init_is_a_usage_error(text, error):
    done = run_child([sys.executable, "-m", "tarvo_core.examples.simserve", "--port",
                      str(free_port()), "--env_init", text],
                     env=ENV, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert f"argument --env_init: {error}" in done.stderr


@pytest.mark.parametrize("protocol", ["grpc", "http"])
def test_a_port_in_use_is_one_line_saying_so(server, protocol):
    first, port = server("--protocol", protocol)
    done = subprocess.run([sys.executable, "-m", "tarvo_core.examples.simserve", "--port",
                           str(port), "--protocol", protocol],
                          env=ENV, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stderr
    ours = [line for line in done.stderr.splitlines() if "simserve" in line]
    assert ours == [f"simserve.py: error: cannot listen on port {port}: "
                    + ("Address already in use" if protocol == "http" else
                       "the port is in use or the host is not this machine's")
                    + "; choose another with --port"], done.stderr
    assert "Traceback" not in done.stderr
    assert first.poll() is None  # the first server goes on serving, alone on its port


@pytest.mark.parametrize("protocol, beyond", [("grpc", 65536), ("http", -65536)])
def test_a_number_that_is_no_port_is_one_line_saying_so(protocol, beyond):
    port = free_port() + beyond  # the port it would wrap to is free
    done = run_child([sys.executable, "-m", "tarvo_core.examples.simserve", "--port", str(port),
                      "--protocol", protocol], env=ENV, timeout=30)
    assert done.returncode == 1, done.stderr
    ours = [line for line in done.stderr.splitlines() if "simserve" in line]
    assert ours == [f"simserve.py: error: cannot listen on port {port}: not a port number from "
                    "0 to 65535; choose another with --port"], done.stderr
    assert "Traceback" not in done.stderr and "Serving" not in done.stdout


@pytest.mark.parametrize("protocol", ["grpc", "http"])
def test_the_banner_names_the_port_listened_on(tmp_path, protocol):
    log = tmp_path / "server.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([sys.executable, "-m", "tarvo_core.examples.simserve", "--port",
                                 "0", "--protocol", protocol],
                                stdout=out, stderr=subprocess.STDOUT, env=ENV)
    try:
        assert wait_until(lambda: "Serving" in log.read_text(), 30), log.read_text()
        banner = re.search(r"Serving CounterSim on 127\.0\.0\.1:(\d+) over " + protocol,
                           log.read_text())
        assert banner, log.read_text()
        listening = {c.laddr.port for c in psutil.Process(proc.pid).net_connections("inet")
                     if c.status == psutil.CONN_LISTEN}
        assert listening == {int(banner.group(1))}
    finally:
        proc.kill()
        proc.wait(10)


def test_main_and_serve_say_what_they_do():
    from tarvo_core.examples import simserve
    assert "--port" in simserve.main.__doc__ and "status 1" in simserve.main.__doc__
    assert "SIGTERM" in simserve.serve.__doc__ and "OSError" in simserve.serve.__doc__


def test_help_describes_the_options():
    done = run_child([sys.executable, "-m", "tarvo_core.examples.simserve", "--help"],
                     env=ENV, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    assert "default: loopback only" in done.stdout and "--env_init" in done.stdout


# A client in a process of its own (grpc logs transport events to that process's stderr): it
# connects, makes, says "ready", and stays connected until its standard input closes.
CONNECTED_CLIENT = """
import asyncio, sys
from tarvo_core.networking.sim.client import make

async def main(port):
    client = make("run", "sim", "env", f"127.0.0.1:{port}", {}, protocol="grpc")
    await client.init()
    await client.make()
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await client.disconnect()

asyncio.run(main(int(sys.argv[1])))
"""


def test_a_stop_lets_a_connected_client_go_cleanly(server):
    """SIGTERM with a client still connected: the client is told to go away with no error (a
    stop that cancels at once could reach it first, and its transport logged the cancel)."""
    proc, port = server()
    client = subprocess.Popen([sys.executable, "-c", CONNECTED_CLIENT, str(port)], env=ENV,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert client.stdout.readline() == "ready\n", client.communicate(timeout=30)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0, proc.log.read_text()
        _, err = client.communicate("", timeout=30)
    finally:
        if client.poll() is None:
            client.kill()
            client.communicate()
    assert client.returncode == 0, err
    assert "goaway" not in err.lower() and "chttp2" not in err, err



# simserve whose stop signal (argv[1]) comes the moment its banner is written: the earliest that
# a supervisor that waits for the banner can stop it, made certain (the signal is sent from the
# server's own write of the banner line, before the line's print returns).
STOPPED_AT_THE_BANNER = """
import os, runpy, sys
sig = int(sys.argv.pop(1))

class Stopping:
    def __init__(self, out):
        self.out = out

    def write(self, text):
        written = self.out.write(text)
        if text.startswith("Serving "):
            self.out.flush()
            os.kill(os.getpid(), sig)
        return written

    def __getattr__(self, name):
        return getattr(self.out, name)

sys.stdout = Stopping(sys.stdout)
runpy.run_module("tarvo_core.examples.simserve", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("protocol", ["grpc", "http"])
def test_a_stop_the_moment_the_banner_is_out(protocol, sig):
    """A stop that comes as the banner is written (a supervisor waiting for the banner stops the
    server as soon as it reads it) stops the server as any stop does: status 0, no traceback."""
    done = run_child([sys.executable, "-c", STOPPED_AT_THE_BANNER, str(int(sig)), "--port", "0",
                      "--protocol", protocol], env=ENV, timeout=60)
    assert done.stdout.startswith("Serving CounterSim on 127.0.0.1:"), done
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
