"""Test file server start and child stop."""
import asyncio
import logging
import os
import sys
import urllib.request
from pathlib import Path

import pytest

from testkit import free_port
from tarvo_core.utils import trialtools

LISTENER = str(Path(__file__).parents[1] / "networking" / "sim" / "scripts" / "listener.py")


def test_defaults():
    folder = os.path.dirname(trialtools.__file__)
    assert trialtools.start_file_server.__defaults__ == (
        "0.0.0.0", 1337, os.path.join(folder, "../examples/demo/sim/server.py"))
    assert trialtools.stop_process.__defaults__ == (1337,)
    assert trialtools.start_file_server.__annotations__ == {"return": "Process"}
    assert trialtools.stop_process.__annotations__ == {"process": "Process"}


async def test_serves_file_and_stops(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    f = tmp_path / "model.bin"
    f.write_bytes(b"weights")
    port = free_port()
    proc = await trialtools.start_file_server("127.0.0.1", port, str(f))
    body = await asyncio.to_thread(
        lambda: urllib.request.urlopen(f"http://127.0.0.1:{port}/x", timeout=5).read())
    assert body == b"weights"
    with pytest.raises(Exception, match=f"^Port '{port}' is already in use, could not start"):
        await trialtools.start_file_server(port=port, path_to_file=str(f))
    await trialtools.stop_process(proc, port)
    assert proc.returncode is not None
    assert not trialtools.wiretools.is_port_in_use(port)
    assert "Process did not terminate gracefully; killing it." not in caplog.messages


async def test_stop_kills_a_child_that_ignores_sigterm(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("LISTENER_MODE", "--stubborn")
    port = free_port()
    proc = await asyncio.create_subprocess_exec(
        sys.executable, LISTENER, "--port", str(port),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    while not trialtools.wiretools.is_port_in_use(port):
        await asyncio.sleep(0.05)
    await trialtools.stop_process(proc, port=port)
    assert proc.returncode == -9
    lines = caplog.messages
    assert "Process did not terminate gracefully; killing it." in lines
    out = next(m for m in lines if m.startswith("Server stopped. Stdout: "))
    assert "ARGV" in out  # output left in the pipes is collected and logged whole
