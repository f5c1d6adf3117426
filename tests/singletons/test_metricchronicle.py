"""The telemetry historian against real mosquitto brokers."""
import json
import logging
import os
import pwd
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import numpy as np
import paho.mqtt.client as mqtt
import pytest

from testkit import PY_ROOT, missing, run_child, serve_child, wait_until
from tarvo_core.singletons import metricchronicle as mod
from tarvo_core.singletons.metricchronicle import TelemetryHistorian, metricchronicle
from tarvo_core.utils.singleton import SingletonMeta

LOGGER = "tarvo_core.singletons.metricchronicle"
PLACEHOLDER = "run `tarvo historian start`"


@pytest.fixture
def historian():
    """A fresh historian: its own singleton subclass with its own queue."""
    cls = SingletonMeta("Historian", (TelemetryHistorian,),
                        {"_items": queue.Queue(), "_connect_timeout_s": 5.0})
    h = cls()
    yield h
    if h._client is not None:
        h._client.disconnect()
        h._client.loop_stop()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def lines(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelno == level)]

    return lines


class Subscriber:
    """Collects (topic, payload text) of every message on the broker, in arrival order."""

    def __init__(self, host, port, topic="#", auth=None, tls=False):
        self.messages = []
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
        if auth:
            self.client.username_pw_set(*auth)
        if tls:
            self.client.tls_set()
        ready = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p: c.subscribe(topic)
        self.client.on_subscribe = lambda *a: ready.set()
        self.client.on_message = lambda c, u, m: self.messages.append(
            (m.topic, m.payload.decode("utf-8")))
        self.client.connect(host, port)
        self.client.loop_start()
        assert ready.wait(10), "subscriber did not subscribe"

    def on(self, topic):
        return [(t, p) for t, p in list(self.messages) if t == topic]

    def wait(self, n, topic):
        assert wait_until(lambda: len(self.on(topic)) >= n), self.messages
        return self.on(topic)

    def events(self, topic):
        return [e for _, p in self.on(topic) for e in events_of(p)]

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def subscriber(mqtt_broker):
    s = Subscriber(*mqtt_broker)
    yield s
    s.close()


def events_of(payload):
    envelope = json.loads(payload)
    assert list(envelope) == ["data", "datacontenttype"]
    assert envelope["datacontenttype"] == "application/json"
    assert isinstance(envelope["data"], str)
    return json.loads(envelope["data"])


def test_module_instance():
    assert TelemetryHistorian() is metricchronicle
    assert type(TelemetryHistorian) is SingletonMeta
    assert mod.logger.name == LOGGER
    assert metricchronicle._stats_delay_s == 60 and metricchronicle._items.maxsize == 0


def test_sink_before_enable_drops(historian):
    historian.sink("goal", "x", {"a": 1})
    assert historian._items.qsize() == 0


def test_batches_of_ten_in_order(historian, mqtt_broker, subscriber):
    """25 events queued before the publisher starts go out as 10, 10 and 5."""
    h = historian
    h._client_id = "test-" + uuid.uuid4().hex
    assert h._mqtt_connect(*mqtt_broker) is True
    topic = "t/" + uuid.uuid4().hex
    h._run_id, h._source, h._moniker_mqtt, h._topic = "run-1", None, "mqtt://x:1", topic
    for i in range(25):
        h.sink("cat", "sub", {"i": i, "np": np.float32(0.5), "t": "\u00e9", "b": b"x"})
    assert h._items.qsize() == 25
    threading.Thread(target=h._run, daemon=True).start()
    messages = subscriber.wait(3, topic)
    assert len(messages) == 3
    batches = [events_of(p) for _, p in messages]
    assert [len(b) for b in batches] == [10, 10, 5]
    events = [e for b in batches for e in b]
    assert [e["data"]["i"] for e in events] == list(range(25))
    assert events[0] == {"run_id": "run-1", "source": None, "category": "cat",
                         "category_sub": "sub",
                         "data": {"i": 0, "np": 0.5, "t": "\u00e9", "b": "b'x'"}}
    assert list(events[0]) == ["run_id", "source", "category", "category_sub", "data"]
    # Both encodings with the encoder's ordinary settings.
    payload = messages[2][1]
    assert payload == json.dumps({"data": json.dumps(batches[2]),
                                  "datacontenttype": "application/json"})
    assert "\\u00e9" in payload
    assert h._stats_items_processed_counter == 25


def test_enable_end_to_end(historian, mqtt_broker, subscriber, logs):
    host, port = mqtt_broker
    run_id = "abc-" + uuid.uuid4().hex[:8]
    assert historian.enable(run_id, f"mqtt://{host}:{port}") is None
    assert historian._topic == f"/job/{run_id}"
    assert re.fullmatch(r"sdk-[0-9a-f]{32}", historian._client_id)
    assert historian._thread.daemon and historian._thread_stats.daemon
    historian.sink("goal")
    historian.sink("goal", "is_in_boundary", {"value": np.int64(3), "arr": np.arange(2)})
    topic = f"/job/{run_id}"
    assert wait_until(lambda: len(subscriber.events(topic)) >= 2)
    assert subscriber.events(topic) == [
        {"run_id": run_id, "source": "sdk", "category": "goal", "category_sub": "", "data": {}},
        {"run_id": run_id, "source": "sdk", "category": "goal", "category_sub": "is_in_boundary",
         "data": {"value": 3, "arr": [0, 1]}},
    ]
    assert f"Historian Started (MQTT Endpoint: '{host}:{port}', Topic: '/job/{run_id}')" in logs()
    assert wait_until(lambda: f"Items Sinked to topic '/job/{run_id}': 0 (last 60s - 0.0 items/s)"
                      in logs())


def test_statistics_cover_every_event(historian, mqtt_broker, logs):
    type(historian)._stats_delay_s = 1
    historian.enable("stats", "mqtt://{}:{}".format(*mqtt_broker), topic="t/stats")
    for _ in range(3):
        historian.sink("c")

    def counted():
        pattern = r"Items Sinked to topic 't/stats': (\d+) \(last 1s - (\S+) items/s\)"
        lines = [re.fullmatch(pattern, line) for line in logs(logging.DEBUG)]
        lines = [m for m in lines if m]
        assert all(float(m.group(2)) == int(m.group(1)) / 1 for m in lines)
        return sum(int(m.group(1)) for m in lines)

    assert wait_until(lambda: counted() == 3)


@pytest.mark.parametrize("moniker, warning", [
    (None, "Could not enable the historian as the moniker_mqtt (None) was missing"),
    (PLACEHOLDER, "Could not enable the historian as the moniker_mqtt was not set, run `tarvo "
                  "historian start` to start the historian before training."),
])
def test_refused_enable_keeps_settings(historian, logs, moniker, warning):
    historian.enable("r1", moniker, topic="", source=None)
    assert logs(logging.WARNING) == [warning]
    assert (historian._run_id, historian._moniker_mqtt, historian._topic, historian._source) == \
        ("r1", moniker, "", None)
    assert re.fullmatch(r"None-[0-9a-f]{32}", historian._client_id)
    assert historian._client is None and historian._thread is None
    historian.sink("goal")
    assert historian._items.qsize() == 0


@pytest.mark.parametrize("moniker", ["mqtt://h:99999", "mqtt://h:port", "mqtt://[::1:5"])
def test_bad_moniker_raises_value_error(historian, moniker):
    with pytest.raises(ValueError):
        historian.enable("r", moniker)
    assert historian._moniker_mqtt == moniker and historian._client is None


@pytest.mark.parametrize("call, message", [
    (lambda h: h.enable(1), "Argument 'run_id' has incorrect type (expected str, got int)"),
    (lambda h: h.enable("r", moniker_mqtt=b"m"),
     "Argument 'moniker_mqtt' has incorrect type (expected str, got bytes)"),
    (lambda h: h.enable("r", topic=1),
     "Argument 'topic' has incorrect type (expected str, got int)"),
    (lambda h: h.enable("r", source=[]),
     "Argument 'source' has incorrect type (expected str, got list)"),
    (lambda h: h.sink(None),
     "Argument 'category' has incorrect type (expected str, got NoneType)"),
    (lambda h: h.sink("c", 1),
     "Argument 'category_sub' has incorrect type (expected str, got int)"),
])
def test_argument_types(historian, call, message):
    with pytest.raises(TypeError) as e:
        call(historian)
    assert str(e.value) == message
    assert historian._run_id is None


@pytest.mark.parametrize("moniker, shown", [
    ("mqtt://user:s3cret@127.0.0.1:{port}", "mqtt://127.0.0.1:{port}"),
    ("MQTT://user:s3cret@127.0.0.1:{port}/?", "MQTT://127.0.0.1:{port}/?"),  # otherwise as given
])
def test_refused_connection_fails_quietly(historian, logs, moniker, shown, refused_port):
    port = refused_port
    historian.enable("r", moniker.format(port=port))
    assert historian._is_failed is True and historian._thread is None
    assert logs(logging.WARNING) == [
        f"Could not connect to the MQTT Broker at '{shown.format(port=port)}'"]
    assert not any("s3cret" in l for l in logs())
    historian.sink("goal")
    assert historian._items.qsize() == 0
    before = len(logs())
    historian.enable("again", "mqtt://127.0.0.1:1")
    assert len(logs()) == before and historian._run_id == "r"


def test_silent_broker_wait_is_bounded(historian, logs):
    """A server that accepts TCP but never answers the MQTT handshake."""
    type(historian)._connect_timeout_s = 0.5
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        port = silent.getsockname()[1]
        historian.enable("r", f"mqtt://127.0.0.1:{port}")
    assert historian._is_failed is True and historian._thread is None
    assert logs(logging.WARNING) == [
        "Gave up waiting for the MQTT Broker to accept the connection after 0.5s",
        f"Could not connect to the MQTT Broker at 'mqtt://127.0.0.1:{port}'"]
    assert "Waiting for MQTT Broker connection..." in logs(logging.DEBUG)
    assert historian._client.is_connected() is False


def test_second_enable_is_ignored(historian, mqtt_broker, logs):
    moniker = "mqtt://{}:{}".format(*mqtt_broker)
    historian.enable("first", moniker)
    state = (historian._client, historian._thread, historian._thread_stats, historian._topic)
    historian.enable("second", moniker, topic="other")
    assert (historian._client, historian._thread, historian._thread_stats,
            historian._topic) == state
    assert historian._run_id == "first"
    assert logs(logging.WARNING) == [
        "The historian is already enabled; ignoring another enable call"]


def test_failed_publish_stops_everything(historian, mqtt_broker, logs):
    """An empty topic is kept as given; the client refuses to publish to it."""
    historian.enable("r", "mqtt://{}:{}".format(*mqtt_broker), topic="")
    assert historian._topic == ""
    historian.sink("goal")
    assert wait_until(lambda: not historian._thread.is_alive())
    assert historian._is_failed is True and historian._sender_stopped is True
    assert logs(logging.ERROR) == [
        "Could not send telemetry event to MQTT Broker (topic: ): Invalid topic."]
    # The client is still connected, but nothing drains the queue any more: nothing is queued.
    assert historian._client.is_connected()
    for _ in range(5):
        historian.sink("goal")
    assert historian._items.qsize() == 0
    before = len(logs())
    historian.enable("r2", "mqtt://{}:{}".format(*mqtt_broker))
    assert len(logs()) == before and historian._run_id == "r"


def test_many_threads_lose_nothing(historian, mqtt_broker, subscriber):
    historian.enable("many", "mqtt://{}:{}".format(*mqtt_broker), topic="t/many")

    def produce(k):
        for i in range(50):
            historian.sink("c", str(k), {"i": i})

    threads = [threading.Thread(target=produce, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert wait_until(lambda: len(subscriber.events("t/many")) >= 200)
    got = subscriber.events("t/many")
    assert all(1 <= len(events_of(p)) <= 10 for _, p in subscriber.on("t/many"))
    for k in range(4):
        assert [e["data"]["i"] for e in got if e["category_sub"] == str(k)] == list(range(50))


# ---- brokers with credentials and TLS --------------------------------------------------------

def start_mosquitto(conf_lines, workdir):
    exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.path.exists(exe):
        missing("mosquitto (run scripts/setup.sh)")
    conf = Path(workdir) / "mosquitto.conf"
    # Run as root, mosquitto would switch to its own user, which cannot read the test's files.
    user = pwd.getpwuid(os.getuid()).pw_name

    def argv(port):
        conf.write_text("\n".join([f"listener {port} 127.0.0.1", "persistence false",
                                   f"user {user}", *conf_lines]) + "\n")
        return [exe, "-c", str(conf)]
    return serve_child(argv, Path(workdir) / "mosquitto.log")


@pytest.fixture
def auth_broker(tmp_path):
    tool = shutil.which("mosquitto_passwd")
    if not tool:
        missing("mosquitto_passwd")
    pw = tmp_path / "passwd"
    subprocess.run([tool, "-b", "-c", str(pw), "tarvo", "p@ss word"], check=True)
    pw.chmod(0o600)
    proc, port = start_mosquitto(["allow_anonymous false", f"password_file {pw}"], tmp_path)
    yield port
    proc.terminate()
    proc.wait(10)


def test_credentials_from_moniker(historian, auth_broker, logs):
    sub = Subscriber("127.0.0.1", auth_broker, auth=("tarvo", "p@ss word"))
    try:
        historian.enable("cred", f"mqtt://tarvo:p%40ss%20word@127.0.0.1:{auth_broker}",
                         topic="t/cred")
        historian.sink("goal")
        assert events_of(sub.wait(1, "t/cred")[0][1])[0]["category"] == "goal"
    finally:
        sub.close()
    assert not any("p@ss" in l or "p%40ss" in l for l in logs())


def test_missing_credentials_refused_at_once(historian, auth_broker, logs):
    historian.enable("nocred", f"mqtt://127.0.0.1:{auth_broker}")
    assert historian._is_failed is True and historian._thread is None
    assert logs(logging.WARNING) == [
        "The MQTT Broker refused the connection: Not authorized",
        f"Could not connect to the MQTT Broker at 'mqtt://127.0.0.1:{auth_broker}'"]


@pytest.fixture
def tls_broker(tmp_path, monkeypatch):
    openssl = shutil.which("openssl")
    if not openssl:
        missing("openssl")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    key.chmod(0o644)
    proc, port = start_mosquitto(["allow_anonymous true", f"certfile {cert}", f"keyfile {key}"],
                                 tmp_path)
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))  # the client trusts the test certificate
    yield port
    proc.terminate()
    proc.wait(10)


def test_mqtts_means_tls(historian, tls_broker, logs):
    sub = Subscriber("127.0.0.1", tls_broker, tls=True)
    try:
        historian.enable("tls", f"mqtts://127.0.0.1:{tls_broker}", topic="t/tls")
        historian.sink("goal")
        assert events_of(sub.wait(1, "t/tls")[0][1])[0]["run_id"] == "tls"
    finally:
        sub.close()
    # The same listener does not speak plain MQTT.
    other = SingletonMeta("Plain", (TelemetryHistorian,), {"_items": queue.Queue(),
                                                           "_connect_timeout_s": 2.0})()
    other.enable("plain", f"mqtt://127.0.0.1:{tls_broker}")
    assert other._is_failed is True


def exit_child(broker, body):
    """Runs a child that enables the historian on `broker` (topic t/exit), runs `body` and
    exits with the threads running: (returncode, stderr)."""
    code = (f"import sys, time; sys.path.insert(0, {str(PY_ROOT)!r})\n"
            "from tarvo_core.singletons.metricchronicle import metricchronicle as m\n"
            f"m.enable('exit', 'mqtt://{broker[0]}:{broker[1]}', topic='t/exit')\n" + body)
    proc = run_child([sys.executable, "-c", code], capture_output=True, text=True,
                     timeout=60)
    return proc.returncode, proc.stderr


@pytest.mark.parametrize("pause", ["time.sleep(0.3)", "pass"])
def test_interpreter_exits_cleanly_with_running_threads(mqtt_broker, pause):
    """The threads are stopped at exit without bringing the process down, after sending
    what was queued."""
    sub = Subscriber(*mqtt_broker, topic="t/exit")
    try:
        for _ in range(5):  # the crash this guards against was intermittent
            sub.messages.clear()
            assert exit_child(mqtt_broker, "for i in range(50): m.sink('c', data={'i': i})\n"
                              f"{pause}\n") == (0, "")
            sub.wait(5, "t/exit")
            assert [e["data"]["i"] for e in sub.events("t/exit")] == list(range(50))
    finally:
        sub.close()


def test_exit_with_a_batch_that_outlasts_the_flush(mqtt_broker):
    """A batch still being written when the flush's time is up is sent and the publisher waited
    for, not left running native code into finalization; what is still queued is dropped and
    counted in a warning."""
    slow = ("class Slow:\n"
            "    def __str__(self):\n"  # 2.5 s of Python code that keeps giving up the GIL
            "        t = time.monotonic()\n"
            "        while time.monotonic() - t < 2.5: [str(i) for i in range(50)]; time.sleep(0.001)\n"
            "        return 'slow'\n"
            "m.sink('c', data={'i': Slow()})\n"
            "for i in range(1, 21): m.sink('c', data={'i': i})\n")
    sub = Subscriber(*mqtt_broker, topic="t/exit")
    try:
        rc, err = exit_child(mqtt_broker, slow)
        assert rc == 0 and err.count("\n") == 1, err
        assert err.rstrip().endswith("Telemetry events not sent before exit: 11"), err
        sub.wait(1, "t/exit")
        assert [e["data"]["i"] for e in sub.events("t/exit")] == ["slow", *range(1, 10)]
    finally:
        sub.close()
