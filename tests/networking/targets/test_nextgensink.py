"""Key-value pub/sub target: server from the environment, channel names, subscriptions."""
import random
import string
import time

import pytest
import redis as redis_lib

from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.targets.nextgensink import BaseKuberenetesTarget, get_random_string

ADDR, PORT = "TARVO_VAL_KEY_ADDRESS", "TARVO_VAL_KEY_PORT"


@pytest.fixture
def env(monkeypatch):
    def set_(address, port):
        for name, value in ((ADDR, address), (PORT, port)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
    return set_


def test_construction(env):
    env("localhost", "6379")
    t = BaseKuberenetesTarget("s1", {"c": 1}, 8080)
    assert isinstance(t, SimStrategy)
    assert (t.get_id(), t.config, t.read_topic, t.write_topic, t.address, t.port) == (
        "s1", {"c": 1}, "sim-s1-read", "sim-s1-write", "localhost", "6379")
    kw = t.redis.connection_pool.connection_kwargs
    assert (kw["host"], kw["port"], kw["decode_responses"]) == ("localhost", 6379, True)
    assert t.pubsub.ignore_subscribe_messages is True
    assert t.start() is None and t.start("v2") is None and t.stop() is None


@pytest.mark.parametrize("address, port, message", [
    (None, None, "TARVO_VAL_KEY_ADDRESS environment variable not set"),
    (None, "6379", "TARVO_VAL_KEY_ADDRESS environment variable not set"),
    ("localhost", None, "TARVO_VAL_KEY_PORT environment variable not set"),
])
def test_missing_environment(env, address, port, message):
    env(address, port)
    with pytest.raises(Exception, match=f"^{message}$") as info:
        BaseKuberenetesTarget("s", None, 1)
    assert type(info.value) is Exception


def test_empty_values_count_as_set(env):
    env("", "")
    t = BaseKuberenetesTarget("s", None, 1)
    assert (t.address, t.port) == ("", "")


@pytest.mark.parametrize("call, name", [
    (lambda: BaseKuberenetesTarget("s", None, "80"), "port"),
    (lambda: BaseKuberenetesTarget(None, None, 1), "id"),
    (lambda: BaseKuberenetesTarget(1, None, "x"), "port"),  # port is checked first
    (lambda: BaseKuberenetesTarget("s", None, 1).start(None), "version"),
    (lambda: BaseKuberenetesTarget("s", None, 1).subscribe(5), "topic"),
])
def test_type_errors(env, call, name):
    env("localhost", "1")
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


def test_subscribe(env, redis_url):
    host_port = redis_url.split("//")[1].split("/")[0]
    env(*host_port.split(":"))
    t = BaseKuberenetesTarget("s2", None, 0)
    assert t.subscribe(t.read_topic) is None
    t.subscribe(t.write_topic)
    assert set(t.pubsub.channels) == {"sim-s2-read", "sim-s2-write"}
    t.stop()
    t.redis.publish(t.read_topic, "hello")
    deadline = time.time() + 5
    msg = None
    while msg is None and time.time() < deadline:
        msg = t.pubsub.get_message(timeout=0.2)
    assert msg["channel"] == "sim-s2-read" and msg["data"] == "hello"
    t.pubsub.close()
    t.redis.close()


def test_subscribe_without_server(env):
    env("127.0.0.1", "1")
    t = BaseKuberenetesTarget("s", None, 0)  # nothing is opened yet
    with pytest.raises(redis_lib.exceptions.ConnectionError):
        t.subscribe("x")


@pytest.mark.parametrize("length, size", [(7, 7), (12, 12), (0, 0), (-3, 0)])
def test_random_string(length, size):
    s = get_random_string(length)
    assert len(s) == size and all(c in string.ascii_letters + string.digits for c in s)


def test_random_string_follows_random_seed():
    alphabet = string.ascii_lowercase + string.ascii_uppercase + string.digits
    random.seed(5)
    ours = get_random_string()
    random.seed(5)
    assert ours == "".join(random.choice(alphabet) for _ in range(7))
    with pytest.raises(TypeError):
        get_random_string(2.5)
