"""The demo tests' redis-server: one of the test's own that the test can stop, start
again on the same port (empty) and stall (SIGSTOP / SIGCONT)."""
import os
import shutil
import signal
import subprocess
import tempfile

import pytest
from dockerenv import free_port, wait_port


class RedisProcess:
    def __init__(self, exe):
        self.exe = exe
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.dir = tempfile.mkdtemp(prefix="tarvo-redis-")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [self.exe, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_port(self.port), "redis-server did not start"

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.resume()
            self.proc.terminate()
            self.proc.wait(10)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def redis_server_exe():
    """The redis-server program; the test is skipped without it (failed under CI)."""
    exe = shutil.which("redis-server")
    if not exe:
        if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
            pytest.fail("required component missing: redis-server")
        pytest.skip("component missing: redis-server (run scripts/setup.sh)")
    return exe


@pytest.fixture
def redis_proc():
    """A started RedisProcess, closed after the test."""
    server = RedisProcess(redis_server_exe())
    server.start()
    yield server
    server.close()
