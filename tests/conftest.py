"""Shared test setup: import path, the suite's temporary directory, parallel grouping, real
service fixtures. Plain helpers are in testkit.py (`from testkit import ...`), never imported
from here."""
import logging
import os
import shutil
import signal
import sys
import tempfile
from pathlib import Path

import pytest

from testkit import (PY_ROOT, ROOT, RedisServer, fixed_port_held, machine_lock, missing,
                     ports_reserved_within, serve_child)

sys.path[:0] = [str(PY_ROOT)] + [d for d in [os.environ.get("TARVO_FIXTURE_DIR")] if d] + [
    str(ROOT / "tests" / "fixtures")]

# A suite started in the background of a shell without job control (`cmd &` in a job runner's
# script, nohup) inherits SIGINT and SIGQUIT ignored, and so would every child it starts. A shell
# script cannot trap a signal that was ignored when it started, so run.sh would never see the
# tests' Ctrl-C. The children start as a terminal starts them, with the default dispositions (a
# handler of this process is reset to the default in a child by exec).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) is signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
# Under nohup, SIGHUP too: the suite (its parallel workers too, told so through the
# environment) goes on ignoring a hang-up with a handler that does nothing, and its children
# start with the default.
if signal.getsignal(signal.SIGHUP) is signal.SIG_IGN or os.environ.get("TARVO_SUITE_NOHUP"):
    os.environ["TARVO_SUITE_NOHUP"] = "1"
    signal.signal(signal.SIGHUP, lambda signum, frame: None)

# The whole run gets a private temporary directory (TMPDIR, inherited by every child process and
# by parallel workers); whatever a test, fixture or child leaves there fails the run. pytest's own
# per-test folders (tmp_path) live in it too and are the one thing allowed to stay.
_SUITE_TMP = "TARVO_SUITE_TMP"


# Not ours: onnxruntime writes one session file ".ses" into TMPDIR when it is imported.
_NOT_OURS = frozenset({".ses"})


def _leftovers(d):
    return sorted(n for n in os.listdir(d) if not n.startswith("pytest-of-") and n not in _NOT_OURS)


def pytest_configure(config):
    if hasattr(config, "workerinput") or os.environ.get(_SUITE_TMP):
        return  # a parallel worker: the controller made the folder and checks it
    d = tempfile.mkdtemp(prefix="tarvo-suite-")
    os.environ[_SUITE_TMP] = os.environ["TMPDIR"] = d
    tempfile.tempdir = d
    config._tarvo_suite_tmp = d


def pytest_sessionfinish(session, exitstatus):
    d = getattr(session.config, "_tarvo_suite_tmp", None)
    if d is None:
        return
    left = _leftovers(d)
    if left:
        session.config._tarvo_left = left
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    shutil.rmtree(d, ignore_errors=True)


def pytest_terminal_summary(terminalreporter):
    left = getattr(terminalreporter.config, "_tarvo_left", None)
    if left:
        terminalreporter.write_line(
            f"left in the temporary directory: {', '.join(left[:50])}"
            + (f" (+{len(left) - 50} more)" if len(left) > 50 else ""), red=True, bold=True)


@pytest.fixture(scope="session")
def redis_url():
    """A private redis-server on a free loopback port for the whole session."""
    server = RedisServer()
    try:
        server.start()
        yield server.url
    finally:
        server.close()


@pytest.fixture
def private_redis():
    """A started redis-server of the test's own (testkit.RedisServer: url, port, stop, start
    again on the same port and empty, pause, resume), closed after the test."""
    server = RedisServer()
    try:
        server.start()
        yield server
    finally:
        server.close()


# The ports that free_port draws stay reserved until the end of the module or test whose fixture
# or body drew them (those of session fixtures, for the run). Autouse fixtures of a scope are set
# up before the others of it, so they are released after what was served on them has ended.
@pytest.fixture(scope="module", autouse=True)
def _module_drawn_ports():
    with ports_reserved_within():
        yield


@pytest.fixture(autouse=True)
def _test_drawn_ports():
    with ports_reserved_within():
        yield


# Another process: binds each port it reads, one a line, without SO_REUSEADDR and listens there
# when it can ("took"), or says it could not ("missed").
_TAKER = """
import socket, sys
held = []
for line in sys.stdin:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", int(line)))
        s.listen()
    except OSError:
        s.close()
        print("missed", flush=True)
    else:
        held.append(s)
        print("took", flush=True)
"""


@pytest.fixture
def drawn_ports_taken(request, monkeypatch):
    """Another process takes each port that free_port draws during the test as soon as it is
    drawn, wherever it can: it binds the port as a draw of its own would get a free one
    (without SO_REUSEADDR) and listens there until the test ends. Yields the ports it took."""
    import subprocess
    import testkit
    taker = subprocess.Popen([sys.executable, "-c", _TAKER], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    draw, taken = testkit.free_port, []

    def drawn_and_taken():
        port = draw()
        taker.stdin.write(f"{port}\n")
        taker.stdin.flush()
        if taker.stdout.readline().strip() == "took":
            taken.append(port)
        return port
    monkeypatch.setattr(testkit, "free_port", drawn_and_taken)
    if getattr(request.module, "free_port", None) is draw:
        monkeypatch.setattr(request.module, "free_port", drawn_and_taken)
    try:
        yield taken
    finally:
        taker.stdin.close()
        taker.stdout.close()
        taker.wait(10)


@pytest.fixture
def refused_port():
    """A loopback port that refuses connections for the test: bound here and never listened
    on, so that no other process can start listening there meanwhile (a port merely found free
    may be anybody's by the time a test connects to it)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.fixture
def checkpoint_area():
    """The machine's checkpoint area /tmp/tarvo (a server stop with clean-up removes it), held
    against every other test of every suite on the machine for the test."""
    with machine_lock("checkpoint-area"):
        yield Path("/tmp/tarvo")


@pytest.fixture
def demo_port():
    """Host port 1337 of a demo container or simulator, held against every other test of every
    suite on the machine for the test; skips when something else listens there."""
    with fixed_port_held(1337) as port:
        yield port


@pytest.fixture
def log_lines(caplog):
    """log_lines(name) -> lines(level=None): the messages logged by logger `name` during the
    test (DEBUG and up), optionally of one level name only."""
    def for_logger(name):
        caplog.set_level(logging.DEBUG, logger=name)

        def lines(level=None):
            return [r.getMessage() for r in caplog.records
                    if r.name == name and (level is None or r.levelname == level)]
        return lines
    return for_logger


@pytest.fixture(scope="session")
def mqtt_broker():
    """A private mosquitto broker on a free loopback port: yields (host, port)."""
    exe = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
    if not exe:
        missing("mosquitto (run scripts/setup.sh)")
    d = tempfile.mkdtemp(prefix="tarvo-mqtt-")
    conf = Path(d) / "mosquitto.conf"

    def argv(port):
        conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        return [exe, "-c", str(conf)]
    proc = None
    try:
        proc, port = serve_child(argv, Path(d) / "mosquitto.log")
        yield ("127.0.0.1", port)
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
async def _loop_guard():
    """Fails an async test when its loop's exception handler was called (an error nobody saw)."""
    import asyncio
    loop = asyncio.get_running_loop()
    seen = []
    def handler(lp, ctx):
        # grpc.aio shares one poller thread across loops: a completion left over from an earlier
        # test's (now closed) loop is dropped with this error in whichever loop runs next.
        if (ctx.get("message", "").startswith("Exception in callback PollerCompletionQueue")
                and isinstance(ctx.get("exception"), RuntimeError)
                and str(ctx["exception"]) == "Event loop is closed"):
            return
        seen.append(ctx)

    loop.set_exception_handler(handler)
    yield
    loop.set_exception_handler(None)
    if seen:
        pytest.fail(f"event loop exception handler called: {seen!r}")


# Parallel runs (pytest-xdist, --dist loadgroup): each file's tests stay on one worker, so its
# module-scoped fixtures (servers, images) are built once. Files that use one fixed resource of
# the machine share a worker: port 1337 (containers on the host network and the demo simulators,
# which bind it on every address, and the pod servers on 127.0.0.N, which then keep them from
# binding), host port 8080 (port forwards), the checkpoint area /tmp/tarvo, and the Docker engine
# (one private engine a run: several would crowd a small machine). The group keeps this run's
# workers apart; against other suites on the machine (other checkouts, CI clones) each test holds
# the machine's lock of the resource while it uses it (testkit.machine_lock, port_lock).
HOST_BOUND = frozenset({
    "tests/networking/sim/test_emuhosttools.py",
    "tests/networking/test_componenthosttools.py",
    "tests/networking/targets/test_podsink.py",
    "tests/networking/test_podstraighttools.py",
    "tests/agent/skill/test_skill.py",
    "tests/utils/test_addonkit.py",
    "tests/test_dockerenv.py",
})

# Files whose tests share no module fixture and no resource of the machine: each test function
# is a group of its own, so that one worker does not run a long file alone at the end of a run.
BY_FUNCTION = frozenset({"tests/examples/test_demo.py"})


# The groups that take longest, in this order, go to the workers before all others (scripts/test.sh
# keeps xdist from ordering the groups by their number of tests, which hands out these few-test
# files last): a run that ends with one worker alone on one of them leaves the other cores idle.
# A name ending in "," stands for every group that begins with it.
LONGEST_FIRST = (
    "tests/examples/test_demo.py, test_redis_restart_mid_run",
    "tests/examples/test_demo.py, test_redis_stall_mid_run",
    "tests/examples/test_demo.py, test_a_wrapper_whose_demo_never_shows_its_handlers",
    "tests/examples/test_demo.py, test_a_stop_signal_during_the_scripts_clean_up",
    "tests/examples/test_demo.py,",
    "demo start,",
    "host",
    "tests/typing/test_stubs.py",
    "tests/test_setup_sh.py",
    "tests/kit/test_coroutines.py",
    "tests/networking/sim/test_simtransports.py",
    "tests/test_readme.py",
    "tests/networking/remote_skill/isolation_server/test_hostbody.py",
    "tests/test_hostile_input.py",
)


def _start_rank(group):
    for rank, name in enumerate(LONGEST_FIRST):
        if group == name or (name.endswith(",") and group.startswith(name)):
            return rank
    return len(LONGEST_FIRST)


def pytest_collection_modifyitems(config, items):
    import inspect
    for item in items:
        fn = getattr(item, "function", None)
        if fn is not None and inspect.iscoroutinefunction(fn) and "_loop_guard" not in item.fixturenames:
            item.fixturenames.append("_loop_guard")
        if not item.get_closest_marker("xdist_group"):
            path = Path(item.path).resolve().relative_to(ROOT).as_posix()
            host = path in HOST_BOUND or "docker_engine" in item.fixturenames
            name = f"{path}, {item.originalname}" if path in BY_FUNCTION else path
            item.add_marker(pytest.mark.xdist_group("host" if host else name))
    # A stable sort: within a group, and among the other groups, the order stays as collected.
    def group(item):
        mark = item.get_closest_marker("xdist_group")
        return mark.args[0] if mark.args else mark.kwargs.get("name", "")
    items.sort(key=lambda item: _start_rank(group(item)))


@pytest.fixture(scope="session")
def docker_engine():
    """A private dockerd (own socket, storage, bridge) with a loopback registry as its pull
    mirror, for the whole session; DOCKER_HOST points at it while it runs. Yields the
    tests/dockerenv.DockerEngine (image builders: make_image, publish)."""
    from dockerenv import running_engine
    with running_engine() as engine:
        yield engine


_ENGINE_MARK = pytest.StashKey()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A test of the Docker engine that fails while dockerd restarted its containerd (after failed
    # health checks on a loaded machine) says so in its output, with what dockerd logged.
    outcome = yield
    engine = getattr(item, "funcargs", {}).get("docker_engine")
    if engine is None or engine.root is None:
        return
    report = outcome.get_result()
    if call.when == "setup":
        item.stash[_ENGINE_MARK] = engine.mark()
    elif report.failed and _ENGINE_MARK in item.stash:
        note = engine.restarts_since(item.stash[_ENGINE_MARK])
        if note:
            report.sections.append(("Docker engine", note))
