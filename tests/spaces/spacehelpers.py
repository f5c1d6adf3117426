"""Helpers shared by the space kind tests."""
import re
from types import SimpleNamespace

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def named(*names):
    """Plain objects with a `name`: all the kinds read of the sensors handed to them."""
    return [SimpleNamespace(name=n) for n in names]


def assert_generated(sensors, prefix, count):
    """`count` new sensors named prefix + a fresh UUID4, all different."""
    assert len(sensors) == count
    for s in sensors:
        assert re.fullmatch(re.escape(prefix) + UUID, s.name), s.name
    assert len({s.name for s in sensors}) == count
