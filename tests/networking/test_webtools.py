"""webtools.is_available: a TCP probe of "host:port" that answers and never raises."""
import logging
import socket
import threading
import time

import pytest

from tarvo_core.networking.webtools import is_available

LOGGER = "tarvo_core.networking.webtools"


@pytest.fixture
def listener():
    """A loopback listener that records what each accepted connection sent."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    received = []

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                received.append(conn.recv(100))

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield srv.getsockname()[1], received
    srv.close()


def test_open_port_answers_true_and_sends_nothing(listener, caplog):
    port, received = listener
    caplog.set_level(logging.DEBUG, LOGGER)
    assert is_available(f"localhost:{port}") is True
    deadline = time.time() + 2
    while not received and time.time() < deadline:
        time.sleep(0.01)
    assert received == [b""]
    assert caplog.records == []


@pytest.mark.parametrize("address, logged", [
    ("localhost", "Invalid address: localhost. The address should be in the format 'host:port'"),
    ("http://localhost:80", "Invalid address: http://localhost:80. The address should be in "
                            "the format 'host:port'"),
    ("::1:80", "Invalid address: ::1:80"),
    ("http://user:S3CRET@h:80/?token=T0KEN", "Invalid address: http://****@h:80/?token=****. "),
    ("localhost:http", "invalid literal"),
    ("localhost:70000", "port must be 0-65535"),
    ("no-such-host.invalid:80", ""),
])
def test_bad_addresses_answer_false_with_a_debug_line(address, logged, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert is_available(address, 2) is False
    [rec] = caplog.records
    assert rec.levelno == logging.DEBUG
    assert rec.getMessage().startswith("Failed to connect to the server: ")
    assert logged in rec.getMessage()
    assert "S3CRET" not in rec.getMessage() and "T0KEN" not in rec.getMessage()


def test_refused_and_negative_timeout_answer_false(caplog, refused_port):
    caplog.set_level(logging.DEBUG, LOGGER)
    t = time.monotonic()
    assert is_available(f"127.0.0.1:{refused_port}") is False
    assert time.monotonic() - t < 9  # refused at once, not the 10 s timeout
    assert is_available("127.0.0.1:80", -1) is False
    assert len(caplog.records) == 2


def test_argument_checks():
    with pytest.raises(TypeError, match="Argument 'address' has incorrect type"):
        is_available(None)
    with pytest.raises(TypeError, match="Argument 'timeout' has incorrect type"):
        is_available("localhost:1", "2")


def test_fractional_timeout_is_truncated(monkeypatch, refused_port):
    seen = []

    class Sock(socket.socket):
        def settimeout(self, value):
            seen.append(value)
            super().settimeout(value)

    from tarvo_core.networking import webtools
    monkeypatch.setattr(webtools.socket, "socket", Sock)
    is_available(f"127.0.0.1:{refused_port}", 2.9)
    assert seen == [2] and type(seen[0]) is int
