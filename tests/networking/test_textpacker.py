"""JsonEncoder: numpy values, protobuf messages and anything else always encode."""
import datetime
import json
import logging

import numpy as np
import pytest
from google.protobuf import struct_pb2

from tarvo_core.networking import textpacker
from tarvo_core.networking.textpacker import JsonEncoder

LOGGER = "tarvo_core.networking.textpacker"


def dumps(value):
    return json.dumps(value, cls=JsonEncoder)


def struct(**fields):
    msg = struct_pb2.Struct()
    msg.update(fields)
    return msg


@pytest.mark.parametrize("value, expected", [
    (np.int64(7), "7"),
    (np.uint64(2**64 - 1), str(2**64 - 1)),
    (np.int8(-3), "-3"),
    (np.float32(0.1), "0.10000000149011612"),
    (np.float16(0.5), "0.5"),
    (np.float64(0.25), "0.25"),
    (np.array(3), "3"),
    (np.array([[1, 2], [3, 4]], dtype=np.int32), "[[1, 2], [3, 4]]"),
    (np.array([]), "[]"),
    (np.array([True, False]), "[true, false]"),
    (np.array([1.0, np.nan]), "[1.0, NaN]"),
    (struct(a=1), json.dumps('{"a": 1.0}')),
    ([struct(a=1)], "[" + json.dumps('{"a": 1.0}') + "]"),
    ({"m": struct(b="x")}, '{"m": ' + json.dumps('{"b": "x"}') + "}"),
    (np.bool_(True), "true"),
    (np.bool_(False), "false"),
    (b"ab", '"b\'ab\'"'),
    ({1}, '"{1}"'),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), '"2024-01-02 03:04:05"'),
    ({"k": [1, (2, None)], "s": "\u00e9", "f": float("inf")},
     '{"k": [1, [2, null]], "s": "\\u00e9", "f": Infinity}'),
])
def test_encodes(value, expected):
    assert dumps(value) == expected


def test_class_shape():
    assert JsonEncoder.__bases__ == (json.JSONEncoder,)
    assert JsonEncoder.__module__ == "tarvo_core.networking.textpacker"
    assert "default" in vars(JsonEncoder) and "__init__" not in vars(JsonEncoder)
    assert JsonEncoder.__doc__ is None


def test_fallback_logs_debug(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert dumps(b"ab") == '"b\'ab\'"'
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Unexpected <class 'bytes'>: Object of type <class 'bytes'> is not JSON serializable. "
        "Continuing with serializing it as `str(obj)`"]


def test_builtins_never_reach_default(monkeypatch):
    def boom(self, obj):
        raise AssertionError(f"default called for {obj!r}")

    monkeypatch.setattr(JsonEncoder, "default", boom)
    assert dumps([None, True, "s", 1, 1.5, np.float64(2.0), (1,), {"a": {}}]) == \
        '[null, true, "s", 1, 1.5, 2.0, [1], {"a": {}}]'


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("value, error", [
    ({np.int64(1): 1}, TypeError),   # keys never pass through default
    (BadStr(), RuntimeError),
])
def test_failures_propagate(value, error):
    with pytest.raises(error):
        dumps(value)


def test_module_binds():
    assert textpacker.JSONEncoder is json.JSONEncoder
    assert textpacker.numpy is np
    assert textpacker.logger.name == LOGGER
