"""Helpers shared by the benchmark modules."""
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def drive(coro):
    """Runs a coroutine that never suspends to its result, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_redis():
    """A redis-server without persistence on a free loopback port: (process, url, data dir)."""
    exe = shutil.which("redis-server")
    if not exe:
        sys.exit("redis-server is not installed (run scripts/setup.sh)")
    port = free_port()
    d = tempfile.mkdtemp(prefix="tarvo-bench-redis-")
    proc = subprocess.Popen([exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", d],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, f"redis://127.0.0.1:{port}/0", d
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    sys.exit("redis-server did not start")
