"""The test helpers that keep suites apart on one machine: the machine-wide locks of fixed
resources, drawn ports kept reserved, and binding again while a port is held elsewhere."""
import errno
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import pytest

import testkit
from testkit import ROOT, bind_retrying, machine_lock, machine_lock_path, port_lock

HOLDER = """
import sys, time
sys.path.insert(0, {tests!r})
from testkit import machine_lock
names, hold, rounds = sys.argv[1].split(","), float(sys.argv[2]), int(sys.argv[3])
for i in range(rounds):
    with machine_lock(*names):
        print("held", flush=True)
        if rounds == 1:
            sys.stdin.read()  # until the test closes our input
        else:
            time.sleep(hold)
"""


@pytest.fixture
def lock_name():
    """A lock name of this test alone (two suites running this file do not share it)."""
    name = f"selftest-{uuid.uuid4().hex[:12]}"
    yield name
    for path in (machine_lock_path(name + suffix) for suffix in ("", "-b", "-c")):
        if os.path.exists(path):
            os.unlink(path)


def holder(names, hold=0.0, rounds=1):
    return subprocess.Popen(
        [sys.executable, "-c", HOLDER.format(tests=str(ROOT / "tests")), ",".join(names),
         str(hold), str(rounds)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_lock_path_is_the_machines_not_the_runs():
    path = Path(machine_lock_path("port-1337"))
    assert path.is_absolute() and path.parent == Path(testkit.MACHINE_LOCK_DIR)
    for private in (ROOT, Path(tempfile.gettempdir())):
        assert not path.is_relative_to(private.resolve()), private
    assert testkit.MACHINE_LOCK_WAIT < testkit.TEST_TIMEOUT


def test_a_held_lock_keeps_another_process_out_and_names_it(lock_name):
    child = holder([lock_name])
    try:
        assert child.stdout.readline() == "held\n", child.stderr.read()
        began = time.monotonic()
        with pytest.raises(pytest.fail.Exception) as failed:
            with machine_lock(lock_name, timeout=0.5):
                pytest.fail("taken while another process holds it")
        assert time.monotonic() - began >= 0.5
        text = str(failed.value)
        assert machine_lock_path(lock_name) in text and "still held after 0.5 s" in text
        assert f"pid {child.pid} of {ROOT}" in text
        child.stdin.close()  # the holder lets go: the waiter gets it
        with machine_lock(lock_name, timeout=30):
            assert child.wait(30) == 0
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()


def test_a_lock_dies_with_its_holder(lock_name):
    child = holder([lock_name])
    try:
        assert child.stdout.readline() == "held\n", child.stderr.read()
        child.kill()
        with machine_lock(lock_name, timeout=30):
            pass
    finally:
        child.kill()
        child.wait()


def test_a_waiter_gets_a_lock_its_holder_takes_again_at_once(lock_name):
    # The holder lets go and takes it again in the same breath, as one test after another of
    # another suite does: the waiter is handed it at the first release (a waiter that polled
    # would see it free only by chance, after seconds or never).
    child = holder([lock_name], hold=0.05, rounds=400)
    try:
        assert child.stdout.readline() == "held\n", child.stderr.read()
        with machine_lock(lock_name, timeout=5):
            assert child.poll() is None  # it came while the other still wanted it
    finally:
        child.kill()
        child.wait()


def test_a_process_takes_its_own_lock_again_and_lets_go_at_the_outer_end(lock_name):
    child = None
    try:
        with machine_lock(lock_name, timeout=5):
            with machine_lock(lock_name, lock_name + "-b", timeout=5):
                pass
            child = holder([lock_name])  # still kept out: the outer hold goes on
            time.sleep(0.5)
            assert select.select([child.stdout], [], [], 0)[0] == []
            assert testkit._held[lock_name][1] == 1 and lock_name + "-b" not in testkit._held
        assert child.stdout.readline() == "held\n", child.stderr.read()
    finally:
        if child is not None:
            child.kill()
            child.wait()


def test_locks_are_taken_in_name_order_only(lock_name):
    # Nested the other way round, two suites could each hold one and wait for the other.
    with machine_lock(lock_name + "-b", timeout=5):
        with pytest.raises(pytest.fail.Exception) as failed:
            with machine_lock(lock_name, timeout=5):
                pytest.fail("taken out of order")
        assert str(failed.value) == (
            f"machine lock {lock_name} asked for while this process holds {lock_name}-b: the "
            f"machine's locks are taken in the order of their names (take {lock_name} first)")
        assert lock_name not in testkit._held
        with machine_lock(lock_name + "-b", lock_name + "-c", timeout=5):  # held, then after
            pass
    assert testkit._held.keys().isdisjoint({lock_name + "-b", lock_name + "-c"})


def test_port_lock_names_each_port():
    with port_lock(1338, 1337, timeout=60):
        assert {"port-1337", "port-1338"} <= set(testkit._held)
    assert "port-1337" not in testkit._held


def test_bind_retrying_tries_again_on_a_held_port_only():
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    ports = iter([held.getsockname()[1], 0])
    try:
        def bind():
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", next(ports)))
            except OSError:
                s.close()
                raise
            return s
        with bind_retrying(bind) as s:
            assert s.getsockname()[1] not in (0, held.getsockname()[1])
    finally:
        held.close()
    calls = []

    def refused():
        calls.append(1)
        raise OSError(errno.EACCES, "no")
    with pytest.raises(OSError, match="no"):
        bind_retrying(refused)
    assert calls == [1]


@pytest.mark.parametrize("error, drawn_again", [
    (OSError(errno.EADDRINUSE, "Address already in use"), True),
    (RuntimeError("driver failed programming external connectivity on endpoint x: Error "
                  "starting userland proxy: listen tcp4 0.0.0.0:1: bind: address already in use"),
     True),
    (RuntimeError("Bind for 0.0.0.0:1 failed: port is already allocated"), True),
    (OSError(errno.EACCES, "Permission denied"), False),
    (RuntimeError("No such image"), False),
])
def test_on_drawn_ports_draws_again_only_while_a_port_is_refused_as_taken(error, drawn_again):
    calls = []

    def start(a, b):
        calls.append((a, b))
        if len(calls) == 1:
            raise error
        return "started"
    if drawn_again:
        assert testkit.on_drawn_ports(start, count=2) == ("started", list(calls[-1]))
        assert len(calls) == 2 and len(set(calls[0] + calls[1])) == 4
    else:
        with pytest.raises(type(error)):
            testkit.on_drawn_ports(start, count=2)
        assert len(calls) == 1


def test_run_child_fails_with_the_output_of_a_child_past_its_time():
    code = ("import sys, time; print('started', flush=True); "
            "print('on err', file=sys.stderr, flush=True); time.sleep(60)")
    began = time.monotonic()
    with pytest.raises(pytest.fail.Exception) as failed:
        testkit.run_child([sys.executable, "-c", code], timeout=2)
    assert time.monotonic() - began < 30
    text = str(failed.value)
    assert "still running after 2 s and killed" in text
    assert "stdout: 'started\\n'" in text and "stderr: 'on err\\n'" in text
    done = testkit.run_child([sys.executable, "-c", "print('done')"])
    assert (done.returncode, done.stdout) == (0, "done\n")
    import tomllib
    options = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]
    assert testkit.CHILD_WAIT < testkit.TEST_TIMEOUT == options["timeout"]


# A server child as redis-server, mosquitto, gRPC and aiohttp are: it binds with SO_REUSEADDR.
LISTENER = """
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", sys.argv[1], flush=True)
time.sleep(60)
"""


@pytest.fixture
def held_port():
    """A port another socket of this process listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def test_serve_child_draws_a_new_port_when_another_process_took_it(held_port, tmp_path,
                                                                     monkeypatch):
    drawn = iter([held_port])
    draw = testkit.free_port
    monkeypatch.setattr(testkit, "free_port", lambda: next(drawn, 0) or draw())
    proc, port = testkit.serve_child(lambda p: [sys.executable, "-c", LISTENER, str(p)],
                                     tmp_path / "log")
    try:
        assert port != held_port and testkit._listens(proc.pid, port)
        assert (tmp_path / "log").read_text() == f"listening {port}\n"
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("code, expected", [
    (LISTENER, "ended before it listened, each time: port {port}: exit 1"),
    # Something answers there, but not the child: it is not taken for the child's server.
    ("import time; print('up', flush=True); time.sleep(60)",
     "did not listen on port {port} within 1 s; its output: 'up\\n'"),
])
def test_serve_child_fails_with_the_output_of_a_child_that_never_listens(held_port, tmp_path,
                                                                         code, expected):
    with pytest.raises(pytest.fail.Exception) as failed:
        testkit.serve_child(lambda p: [sys.executable, "-c", code, str(p)], tmp_path / "log",
                            timeout=1, port=held_port)
    assert expected.format(port=held_port) in str(failed.value)
    if code == LISTENER:
        assert "Address already in use" in str(failed.value)


@pytest.mark.parametrize("code, expected", [
    ("import sys; print('bad option', file=sys.stderr); sys.exit(2)",
     "ended with 2; stdout: ''; stderr: 'bad option\\n'"),
    # Something else answers on the port: the child itself does not listen there.
    ("import time; print('up', flush=True); time.sleep(60)",
     "still not listening after 1 s; stdout: 'up\\n'"),
])
def test_wait_child_listens_fails_with_the_childs_output(held_port, code, expected):
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        with pytest.raises(pytest.fail.Exception) as failed:
            testkit.wait_child_listens(proc, held_port, timeout=1)
        assert f"on port {held_port}: {expected}" in str(failed.value)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def test_wait_child_listens_returns_once_the_child_listens(tmp_path):
    # serve_child's start, where the port is drawn again when another process took it first
    proc, port = testkit.serve_child(
        lambda p: [sys.executable, "-c", "import time; time.sleep(1)\n" + LISTENER, str(p)],
        tmp_path / "log")
    try:
        testkit.wait_child_listens(proc, port, timeout=30)
        assert proc.poll() is None and testkit._listens(proc.pid, port)
    finally:
        proc.kill()
        proc.wait()


async def test_on_own_port_draws_again_when_the_port_is_another_process(monkeypatch):
    import asyncio
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    drawn = iter([taken.getsockname()[1]])
    draw = testkit.free_port
    monkeypatch.setattr(testkit, "free_port", lambda: next(drawn, 0) or draw())
    children = []

    async def create(port):
        # A launcher that returns once something listens there: on the taken port at once,
        # with a child that does not listen at all.
        code = LISTENER if port != taken.getsockname()[1] else "import time; time.sleep(60)"
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", code, str(port), stdout=subprocess.DEVNULL)
        children.append(child)
        while testkit.port_free(port) and child.returncode is None:
            await asyncio.sleep(0.05)
        return child
    try:
        proc, port = await testkit.on_own_port(create)
        assert port != taken.getsockname()[1] and proc is children[1]
        assert children[0].returncode is not None  # the first child was ended
    finally:
        taken.close()
        for c in children:
            if c.returncode is None:
                c.kill()
            await c.wait()


# Another process's view of a port: how often its draws (port 0, bound with and without
# SO_REUSEADDR, on loopback and on every address) gave it, and whether a plain bind of it works.
OTHERS_VIEW = """
import errno, socket, sys
port, hits = int(sys.argv[1]), 0
for i in range(20000):
    with socket.socket() as s:
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1" if i % 4 < 2 else "", 0))
        hits += s.getsockname()[1] == port
with socket.socket() as s:
    try:
        s.bind(("127.0.0.1", port))
        bound = "bound"
    except OSError as e:
        bound = errno.errorcode[e.errno]
print(hits, bound)
"""


def test_a_drawn_port_is_reserved_until_its_scope_ends_and_a_server_still_listens(tmp_path):
    with testkit.ports_reserved_within():
        port = testkit.free_port()
        seen = testkit.run_child([sys.executable, "-c", OTHERS_VIEW, str(port)])
        assert seen.stdout.split() == ["0", "EADDRINUSE"], seen.stderr
        with socket.socket() as c:
            assert c.connect_ex(("127.0.0.1", port)) == errno.ECONNREFUSED
        # A server that sets SO_REUSEADDR listens there, and the port stays reserved after it.
        for _ in range(2):
            proc, _ = testkit.serve_child(lambda p: [sys.executable, "-c", LISTENER, str(p)],
                                          tmp_path / "log", port=port)
            proc.kill()
            proc.wait()
        with socket.socket() as s, pytest.raises(OSError) as held:
            s.bind(("127.0.0.1", port))
        assert held.value.errno == errno.EADDRINUSE
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))  # released with its scope


def test_refused_port_refuses_and_no_other_process_can_listen_there(refused_port):
    with socket.socket() as c:
        assert c.connect_ex(("127.0.0.1", refused_port)) == errno.ECONNREFUSED
    code = ("import socket, sys\n"
            "for host in ('127.0.0.1', '0.0.0.0'):\n"
            "    s = socket.socket()\n"
            "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    try:\n"
            "        s.bind((host, int(sys.argv[1])))\n"
            "        s.listen()\n"
            "        print(host, 'listening')\n"
            "    except OSError as e:\n"
            "        print(host, e.errno)\n")
    done = testkit.run_child([sys.executable, "-c", code, str(refused_port)])
    assert done.stdout.split("\n")[:2] == [f"127.0.0.1 {errno.EADDRINUSE}",
                                           f"0.0.0.0 {errno.EADDRINUSE}"], done.stderr
