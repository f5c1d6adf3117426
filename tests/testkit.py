"""Helpers shared by the test files: `from testkit import ...`.

Fixtures live in conftest.py files; plain helpers live here, under a name no other module on the
path has (every folder's conftest.py is called `conftest`, so importing from "conftest" gets
whichever one was imported first).
"""
import asyncio
import contextlib
import errno
import fcntl
import inspect
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The sanitizer run (scripts/test.sh --asan) points this at its own build tree.
PY_ROOT = Path(os.environ.get("TARVO_PY_ROOT") or ROOT / "python")
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
# The sanitizer run: its allocator stands in for the C library's.
SANITIZED = os.environ.get("TARVO_SANITIZED") == "1"


def missing(what: str):
    """A component a test needs is not there: fail in CI, skip elsewhere."""
    if IN_CI:
        pytest.fail(f"required component missing: {what}")
    pytest.skip(f"component missing: {what}")


def run(coro):
    """Runs a coroutine to its end in a loop of its own (for tests that are not async)."""
    return asyncio.run(coro)


def type_msg(name, expected, got):
    """The kit's message for an argument of the wrong type."""
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# ---- call errors as the interpreter words them -------------------------------------------------

def assert_called_as_twin(fn, twin, args, kwargs):
    """fn(*args, **kwargs) gives what its Python twin gives: the result, or the same TypeError."""
    results = []
    for f in (twin, fn):
        try:
            results.append(f(*args, **kwargs))
        except TypeError as e:
            results.append(str(e).replace(f"{twin.__name__}()", f"{fn.__name__}()"))
    assert results[1] == results[0]


def python_twin(fn):
    """A Python function of fn's signature, name and qualified name, whose body does nothing:
    what it raises for a call is what the interpreter raises for a call that does not bind."""
    sig = inspect.signature(fn, follow_wrapped=False)
    bare = sig.replace(return_annotation=inspect.Signature.empty, parameters=[
        p.replace(annotation=inspect.Parameter.empty,
                  default=None if p.default is not inspect.Parameter.empty else p.default)
        for p in sig.parameters.values()])
    space = {}
    exec(f"def twin{bare}: pass", space)
    twin = space["twin"]
    twin.__name__, twin.__qualname__ = fn.__name__, fn.__qualname__
    return twin


def wrong_calls(sig):
    """(args, kwargs) of calls that may not bind to `sig`, every value None: nothing at all, one
    positional argument too few and one too many, each parameter given both by position and by
    keyword (a None in a typed slot must not be reported before the binding error), a
    positional-only one by keyword, an unknown keyword. The calls that do bind (with *args or
    **kwargs) are for the caller to drop."""
    P = inspect.Parameter
    params = list(sig.parameters.values())
    positional = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    keywords = {p.name: None for p in params if p.kind is P.KEYWORD_ONLY and p.default is P.empty}
    n = len(positional)
    calls = [((), {}), ((None,) * max(n - 1, 0), keywords), ((None,) * (n + 1), keywords),
             ((None,) * (n + 2), {}), ((None,) * n, {**keywords, "unexpected_name": None})]
    for i, p in enumerate(positional):
        if p.kind is P.POSITIONAL_ONLY:
            calls.append(((None,) * i, {**keywords, p.name: None}))
        else:
            calls.append(((None,) * (i + 1), {**keywords, p.name: None}))
    unique = {(args, tuple(kwargs.items())): (args, kwargs) for args, kwargs in calls}
    return list(unique.values())


def call_outcome(fn, args, kwargs):
    """(type of the error, its text) of fn(*args, **kwargs), or ("returned", None); a coroutine
    it returns is closed unawaited."""
    try:
        r = fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - any error is an outcome
        return type(e), str(e)
    if inspect.iscoroutine(r):
        r.close()
    return "returned", None


def wait_until(predicate, timeout=10.0):
    """Polls `predicate()` until it is true or `timeout` seconds have passed; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


# ---- drawn ports ------------------------------------------------------------------------------
#
# A port found free is anybody's: another process's draw (a bind to port 0, the local port of an
# outgoing connection) may take it before the server that a test hands it to binds it. So a
# drawn port stays reserved: a socket of this process keeps it bound with SO_REUSEADDR and never
# listens. Meanwhile no other process's draw returns it and a plain bind to it fails, while a
# server that sets SO_REUSEADDR itself (gRPC, aiohttp and asyncio's servers, http.server,
# redis-server, mosquitto, busybox httpd, the stand-ins of these tests) still listens there. A
# process that drew the port before it was reserved may still take it: a server child starts
# through serve_child or on_own_port, which draw again.

_reservations = [[]]  # the process's reserved ports, then one list a scope of the running tests


def free_port() -> int:
    """A loopback port nothing used when it was drawn, kept reserved (no other process draws
    it) until the test that drew it ends; drawn by a module's fixture, until that module's
    tests end; by a session's, for the run. For a server that sets SO_REUSEADDR (one that does
    not cannot bind it meanwhile); a port that must refuse connections is the `refused_port`
    fixture's."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
    except BaseException:
        s.close()
        raise
    _reservations[-1].append(s)
    return s.getsockname()[1]


@contextlib.contextmanager
def ports_reserved_within():
    """The ports that free_port draws within the block stay reserved until its end, then are
    released (tests/conftest.py: each module's and each test's)."""
    mine = []
    _reservations.append(mine)
    try:
        yield
    finally:
        del _reservations[next(i for i, r in enumerate(_reservations) if r is mine)]
        for s in mine:
            s.close()


def port_free(port: int) -> bool:
    """True when nothing accepts connections on 127.0.0.1:port."""
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def wait_port(port: int, timeout: float = 10.0) -> bool:
    """True once something accepts connections on 127.0.0.1:port."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


# ---- resources of the whole machine ---------------------------------------------------------
#
# A few things a test uses are fixed for the whole machine: the demo ports 1337 and 1338 (on
# every address), the component ports, host port 8080, the checkpoint area /tmp/tarvo, the
# bridges of private Docker engines. Other suites run beside this one (other checkouts, CI
# clones, a second run of this one): an xdist group keeps this run's workers apart, and a lock
# file of the machine keeps the suites apart. The path is fixed and lies outside every checkout
# and outside the run's private TMPDIR, so every suite on the machine takes the same file.

MACHINE_LOCK_DIR = "/run/lock" if os.path.isdir("/run/lock") else "/tmp"
# The longest a test waits for another holder: well under pytest's 120 s a test, leaving the
# test the rest for its own work.
MACHINE_LOCK_WAIT = 60.0

_held = {}  # name -> [fd, depth]: a process takes each lock once; nested holds count
_held_guard = threading.Lock()


def machine_lock_path(name: str) -> str:
    """The lock file of machine resource `name` (e.g. "port-1337")."""
    return os.path.join(MACHINE_LOCK_DIR, f"tarvo-tests.{name}.lock")


def _lock_holder(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip() or "a holder that did not say who it is"
    except OSError as e:
        return f"unknown ({e.strerror})"


def _open_lock(path):
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    except PermissionError:  # made by another user: taking it needs no writing
        return os.open(path, os.O_RDONLY), False
    try:
        os.fchmod(fd, 0o666)  # every user's suites take the same file
    except PermissionError:
        pass
    return fd, True


def _flock_within(fd, timeout):
    """True once `fd` holds its lock exclusively, False after `timeout` seconds. The blocking
    call waits in a thread: the kernel hands a freed lock to a waiter, where polling would lose
    it to a holder that takes it again at once (the next test of another suite)."""
    state = {"got": False, "gave_up": False, "error": None}
    done = threading.Event()
    mine = os.dup(fd)  # the thread's own descriptor (the same open file, so the same lock)

    def wait():
        try:
            fcntl.flock(mine, fcntl.LOCK_EX)
        except OSError as e:
            state["error"] = e
        with _held_guard:
            if state["gave_up"] and state["error"] is None:
                fcntl.flock(mine, fcntl.LOCK_UN)  # came too late: hand it on
            else:
                state["got"] = state["error"] is None
            os.close(mine)
        done.set()

    threading.Thread(target=wait, daemon=True, name="machine-lock").start()
    done.wait(timeout)
    with _held_guard:
        if not done.is_set():
            state["gave_up"] = True
            return False
    if state["error"] is not None:
        raise state["error"]
    return state["got"]


@contextlib.contextmanager
def machine_lock(*names: str, timeout: float = MACHINE_LOCK_WAIT):
    """Holds the machine-wide locks of `names` for the block. A lock another suite holds for
    longer than `timeout` seconds fails the test, naming the holder (its process, checkout and
    test). A process that holds a lock may take it again (nested holds).

    Locks are taken in the order of their names, so that two holders never wait on each other:
    the names of one call in sorted order, and a block nested in another (a test's fixture and
    its body) takes only names after those it holds. Asking for one that sorts before a lock
    the process holds fails the test at once, naming both: taken so, another suite's test that
    takes them in order could hold the first and wait for the second for good."""
    taken = []
    try:
        for name in sorted(set(names)):
            with _held_guard:
                if name in _held:
                    _held[name][1] += 1
                    taken.append(name)
                    continue
                after = sorted(h for h in _held if h > name)
            if after:
                pytest.fail(f"machine lock {name} asked for while this process holds "
                            f"{', '.join(after)}: the machine's locks are taken in the order of "
                            f"their names (take {name} first)", pytrace=False)
            path = machine_lock_path(name)
            fd, writable = _open_lock(path)
            try:
                if not _flock_within(fd, timeout):
                    pytest.fail(f"machine lock {path} ({name}) still held after {timeout:g} s by "
                                f"{_lock_holder(path)}", pytrace=False)
            except BaseException:
                os.close(fd)
                raise
            if writable:
                who = (f"pid {os.getpid()} of {ROOT}, test "
                       f"{os.environ.get('PYTEST_CURRENT_TEST', '?')}, since "
                       f"{time.strftime('%H:%M:%S')}\n")
                os.ftruncate(fd, 0)
                os.pwrite(fd, who.encode(errors="replace"), 0)
            with _held_guard:
                _held[name] = [fd, 1]
            taken.append(name)
        yield
    finally:
        for name in reversed(taken):
            with _held_guard:
                entry = _held[name]
                entry[1] -= 1
                if entry[1]:
                    continue
                del _held[name]
            fcntl.flock(entry[0], fcntl.LOCK_UN)
            os.close(entry[0])


def port_lock(*ports: int, timeout: float = MACHINE_LOCK_WAIT):
    """machine_lock of fixed ports: held while a test binds, serves or waits on them."""
    return machine_lock(*(f"port-{p}" for p in ports), timeout=timeout)


def bind_retrying(make_and_bind, attempts=20):
    """make_and_bind() -> its result, again while it raises EADDRINUSE (a port number that one
    family or socket got free can be held in another by anybody on a busy machine)."""
    for attempt in range(attempts):
        try:
            return make_and_bind()
        except OSError as e:
            if e.errno != errno.EADDRINUSE or attempt == attempts - 1:
                raise


def says_port_taken(error: BaseException) -> bool:
    """Whether `error` refuses a port as taken: EADDRINUSE, or a Docker engine's refusal to
    publish a host port that another program binds or another container publishes."""
    if isinstance(error, OSError) and error.errno == errno.EADDRINUSE:
        return True
    text = str(error)
    return "address already in use" in text or "port is already allocated" in text


def on_drawn_ports(start, count: int = 1, attempts: int = 5):
    """(start(*ports), ports) on `count` ports that free_port draws (kept reserved: a Docker
    engine's proxy, which sets SO_REUSEADDR, still publishes them). A process that drew a port
    before it was reserved may take it first: while start raises an error that refuses a port
    as taken (says_port_taken), new ports are drawn and start is called again."""
    for attempt in range(attempts):
        ports = [free_port() for _ in range(count)]
        try:
            return start(*ports), ports
        except Exception as e:  # noqa: BLE001 - decided by what it says
            if not says_port_taken(e) or attempt == attempts - 1:
                raise


# ---- children ----------------------------------------------------------------------------------

# pytest's time-out of one test (pyproject.toml); a test's own waits end well before it, so that
# what failed is shown rather than a stack dump of the wait.
TEST_TIMEOUT = 120.0
CHILD_WAIT = 90.0


def _text_tail(data, n=3000):
    if data is None:
        return "(not captured)"
    if isinstance(data, bytes):
        data = data.decode(errors="replace")
    return repr(data[-n:])


def run_child(argv, timeout: float = CHILD_WAIT, **kwargs):
    """subprocess.run(argv), its output captured as text unless told otherwise, its wait bounded
    below pytest's time-out: a child still running after `timeout` seconds is killed and the
    test fails with the command line and what the child wrote until then."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    try:
        return subprocess.run(argv, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{argv!r} still running after {timeout:g} s and killed; stdout: "
                    f"{_text_tail(e.stdout)}; stderr: {_text_tail(e.stderr)}", pytrace=False)


def _listens(pid, port):
    """True when process `pid` or one of its children listens on TCP `port`."""
    import psutil
    try:
        root = psutil.Process(pid)
        procs = [root] + root.children(recursive=True)
    except psutil.Error:
        return False
    for p in procs:
        try:
            if any(c.status == psutil.CONN_LISTEN and c.laddr and c.laddr.port == port
                   for c in p.net_connections(kind="tcp")):
                return True
        except psutil.Error:
            pass
    return False


def _listens_within(proc, port, timeout):
    """True once child `proc` (or a child of its own) listens on `port`; False when it ends
    first or `timeout` seconds pass."""
    import psutil  # noqa: F401  (missing: fail here, not in the wait)
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        if _listens(proc.pid, port):
            return True
        time.sleep(0.05)
    return False


def wait_child_listens(proc, port: int, timeout: float = 60.0):
    """Returns once child `proc` (or a child of its own) listens on `port`; a child that ends
    first or is still not listening after `timeout` seconds fails the test with its output (a
    child still running is killed for it; its output must go to pipes)."""
    if _listens_within(proc, port, timeout):
        return
    how = f"ended with {proc.returncode}" if proc.poll() is not None else (
        f"still not listening after {timeout:g} s")
    if proc.poll() is None:
        proc.kill()
    try:
        out, err = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired as e:  # a grandchild holds the pipes open
        out, err = e.stdout, e.stderr
    pytest.fail(f"{proc.args!r} on port {port}: {how}; stdout: {_text_tail(out)}; stderr: "
                f"{_text_tail(err)}", pytrace=False)


def serve_child(argv_for, log_path, timeout: float = 30.0, attempts: int = 5, port=None,
                **popen_kwargs):
    """(process, port) of a server child started as argv_for(port) on a drawn loopback port
    (free_port: the child binds it with SO_REUSEADDR), once it listens there itself (not merely
    something on the machine answering there). A child that ends first (a process that drew the
    port before it was reserved took it) is started again on a new port; `port` given, only on
    that one. Its output goes to `log_path`; a child that never listens fails the test with
    that output."""
    import psutil  # noqa: F401  (missing: fail here, before a child is started)
    log_path = Path(log_path)
    ends = []
    for _ in range(attempts if port is None else 1):
        p = free_port() if port is None else port
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(argv_for(p), stdout=log, stderr=subprocess.STDOUT,
                                    **popen_kwargs)
        if _listens_within(proc, p, timeout):
            return proc, p
        out = log_path.read_text(errors="replace")[-3000:]
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            pytest.fail(f"{argv_for(p)!r} did not listen on port {p} within {timeout:g} s; its "
                        f"output: {out!r}", pytrace=False)
        ends.append(f"port {p}: exit {proc.returncode}, output {out!r}")
    pytest.fail(f"{argv_for(p)!r} ended before it listened, each time: {'; '.join(ends)}",
                pytrace=False)


async def on_own_port(create, attempts: int = 5):
    """(handle, port) of `await create(port)`, a launcher of a server child that returns once
    something listens on the port, on a drawn port (free_port) where that is the child itself.
    When another process took the port first (the launcher refuses it as in use, or the child
    could not bind and the launcher saw the other's listener or gave up), the child is ended
    and a new port drawn."""
    seen = []
    for _ in range(attempts):
        port = free_port()
        try:
            handle = await create(port)
        except Exception as e:  # noqa: BLE001 - decided below by who holds the port
            if port_free(port):
                raise
            seen.append(f"port {port}: {e}")
            continue
        if _listens(handle.pid, port):
            return handle, port
        seen.append(f"port {port}: another process listens there")
        if handle.returncode is None:
            handle.kill()
        await handle.wait()
    pytest.fail(f"no free port stayed free for the child: {'; '.join(seen)}", pytrace=False)


def redis_server_exe():
    """The redis-server program; the test is skipped without it (failed under CI)."""
    exe = shutil.which("redis-server")
    if not exe:
        missing("redis-server (run scripts/setup.sh)")
    return exe


class RedisServer:
    """A redis-server of its own on a free loopback port, without persistence, in a temporary
    folder. `stop()` then `start()` brings it back on the same port, empty; `pause()` and
    `resume()` stall it (SIGSTOP, SIGCONT); `close()` stops it and removes its folder."""

    def __init__(self):
        self.exe = redis_server_exe()
        self.port = None
        self.url = None
        self.dir = None
        self.proc = None

    def start(self):
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="tarvo-redis-")
        # The first start draws the port (again while another process takes it first); a
        # start after a stop comes back on the same one, which free_port keeps reserved.
        self.proc, self.port = serve_child(
            lambda port: [self.exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                          "--appendonly", "no", "--dir", self.dir],
            os.path.join(self.dir, "redis.log"), port=self.port)
        self.url = f"redis://127.0.0.1:{self.port}/0"

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.resume()
                self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.stop()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


# Errors without text: str() raises, or gives no text. A traceback shows either as
# UNSHOWN, and so must every record or line that quotes a failure.
UNSHOWN = "<exception str() failed>"


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


class NotText(Exception):
    def __str__(self):
        return 3


@contextlib.contextmanager
def taken_draw(module, name="get_free_port"):
    """`module.name`, a port drawing function, whose first draw is a port that another program
    has taken since it was free: this process listens on it at 127.0.0.1 (and at ::1 when the
    machine has IPv6). Yields the taken port; the later draws are real."""
    holders = [socket.socket()]
    try:
        holders[0].bind(("127.0.0.1", 0))
        port = holders[0].getsockname()[1]
        with contextlib.suppress(OSError):
            v6 = socket.socket(socket.AF_INET6)
            holders.append(v6)
            v6.bind(("::1", port))
        for s in holders:
            with contextlib.suppress(OSError):
                s.listen()
        draws, draw = [port], getattr(module, name)
        setattr(module, name, lambda *a: draws.pop() if draws else draw(*a))
        try:
            yield port
        finally:
            setattr(module, name, draw)
    finally:
        for s in holders:
            s.close()


_TAKEN_FIRST_DRAW = """
import importlib, runpy, socket, sys
module, name, script = sys.argv[1:4]
sys.path.insert(0, str(__import__("pathlib").Path(script).resolve().parent))
mod = importlib.import_module(module)
held = socket.socket()
held.bind(("127.0.0.1", 0))
held.listen()
draws, draw = [held.getsockname()[1]], getattr(mod, name)
setattr(mod, name, lambda *a: draws.pop() if draws else draw(*a))
sys.argv = sys.argv[3:]
runpy.run_path(script, run_name="__main__")
"""


def taken_first_draw_argv(module: str, name: str, script, *args):
    """The command line that runs `script` with `args` in a child of this interpreter whose
    first draw through `module.name`, a port drawing function, is a port that another program
    took since it was free (the child listens on it at 127.0.0.1); the later draws are real."""
    return [sys.executable, "-c", _TAKEN_FIRST_DRAW, module, name, str(script), *map(str, args)]


@contextlib.contextmanager
def fixed_port_held(port):
    """Holds the fixed `port` against the tests of every suite on the machine (its machine-wide
    lock) while it is in use; skips the test when something else listens there."""
    with port_lock(port):
        if not port_free(port):
            pytest.skip(f"host port {port} is in use")
        yield port


async def until(condition, what, seconds=20):
    """Waits, on the running loop, until `condition()` is true; fails naming `what` after
    `seconds`."""
    for _ in range(int(seconds / 0.05)):
        if condition():
            return
        await asyncio.sleep(0.05)
    raise AssertionError(f"not {what} within {seconds} s")
