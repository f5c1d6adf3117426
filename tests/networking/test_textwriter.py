"""SerializerJson (class records, graphs) and CustomJSONEncoder."""
import base64
import datetime
import json
import json.decoder
import logging
import threading
from concurrent.futures import ThreadPoolExecutor

import cloudpickle
import networkx as nx
import numpy as np
import pytest
from google.protobuf import struct_pb2
from networkx.readwrite import json_graph

from tarvo_core.networking import textwriter
from tarvo_core.networking.textwriter import CustomJSONEncoder, SerializerJson

LOGGER = "tarvo_core.networking.textwriter"
THIS_MODULE = __name__


class Local:
    kind = "local"

    def hello(self):
        return "hi"


class Unpicklable:
    guard = threading.Lock()


def registry():
    return cloudpickle.list_registry_pickle_by_value()


def by_value(record):
    return b"_make_skeleton_class" in base64.decodebytes(record["cls_src"].encode())


@pytest.mark.parametrize("obj, name, module, value", [
    (int, "int", "builtins", False),
    (3, "int", "builtins", False),
    (json.decoder.JSONDecoder, "JSONDecoder", "json.decoder", True),
    (SerializerJson, "SerializerJson", "tarvo_core.networking.textwriter", False),
    (Local, "Local", THIS_MODULE, True),
    (Local(), "Local", THIS_MODULE, True),
])
def test_record(obj, name, module, value):
    before = registry()
    rec = SerializerJson.serialize_cls(obj)
    assert list(rec) == ["cls_name", "cls_module", "cls_src", "cls_deps"]
    assert (rec["cls_name"], rec["cls_module"], rec["cls_deps"]) == (name, module, [])
    assert by_value(rec) is value
    assert registry() == before
    cls = obj if isinstance(obj, type) else type(obj)
    assert cloudpickle.loads(base64.decodebytes(rec["cls_src"].encode())).__name__ == cls.__name__


def test_cls_src_is_mime_base64():
    src = SerializerJson.serialize_cls(Local)["cls_src"]
    lines = src.split("\n")
    assert src.endswith("\n") and lines[-1] == ""
    assert all(len(line) == 76 for line in lines[:-2]) and 0 < len(lines[-2]) <= 76
    back = cloudpickle.loads(base64.decodebytes(src.encode()))
    assert back().hello() == "hi" and back.kind == "local"


def test_failed_pickling_withdraws_registration():
    with pytest.raises(TypeError, match="pickle"):
        SerializerJson.serialize_cls(Unpicklable)
    assert THIS_MODULE not in registry()


def test_caller_registration_is_kept():
    import sys
    cloudpickle.register_pickle_by_value(sys.modules[THIS_MODULE])
    try:
        assert by_value(SerializerJson.serialize_cls(Local))
        assert THIS_MODULE in registry()
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[THIS_MODULE])


def test_concurrent_calls_keep_their_registration():
    import sys
    sys.setswitchinterval(1e-6)  # switch threads often, so unguarded calls would overlap

    def work(_):
        return by_value(SerializerJson.serialize_cls(Local))

    try:
        with ThreadPoolExecutor(8) as pool:
            assert all(pool.map(work, range(400)))
    finally:
        sys.setswitchinterval(0.005)
    assert THIS_MODULE not in registry()


def test_serialize_graph():
    g = nx.DiGraph()
    g.add_node("a", color="red")
    g.add_edge("a", "b", weight=2)
    assert SerializerJson.serialize_graph(g) == json_graph.adjacency_data(g)
    assert json.loads(SerializerJson.serialize([g])) == [json_graph.adjacency_data(g)]


@pytest.mark.parametrize("value, expected", [
    (np.int64(5), "5"),
    (np.uint64(2**64 - 1), str(2**64 - 1)),
    (np.float32(0.5), "0.5"),
    (np.float16(1.5), "1.5"),
    (np.float64(0.1), "0.1"),
    (np.array(3), "3"),
    (np.array([True, False]), "[true, false]"),
    (np.arange(4).reshape(2, 2), "[[0, 1], [2, 3]]"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), '"2024-01-02T03:04:05"'),
    ({"a": [None, True, "s", 1, 1.5, (2,)]}, '{"a": [null, true, "s", 1, 1.5, [2]]}'),
    ("\u00e9", '"\\u00e9"'),
])
def test_serialize_values(value, expected):
    assert SerializerJson.serialize(value) == expected


def test_serialize_class_inside_container():
    out = json.loads(SerializerJson.serialize({"impl": int}))
    assert out["impl"]["cls_name"] == "int" and out["impl"]["cls_module"] == "builtins"


@pytest.mark.parametrize("value, cls_name", [
    (np.bool_(True), "bool"),
    (np.longdouble(1), "longdouble"),
    (np.complex128(1j), "complex128"),
    (np.datetime64("2024-01-01"), "datetime64"),
    (datetime.date(2024, 1, 2), "date"),
    (b"x", "bytes"),
    ({1}, "set"),
    (struct_pb2.Struct(), "Struct"),
    (Local(), "Local"),
    (Unpicklable, "type"),
])
def test_refused_values_are_logged(value, cls_name, caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    with pytest.raises(TypeError):
        SerializerJson.serialize([value])
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"TypeError: Object of type {cls_name} is not JSON serializable"]


def test_class_shapes():
    assert CustomJSONEncoder.__bases__ == (json.JSONEncoder,)
    assert CustomJSONEncoder.__doc__ == "Custom JSON Encoder to handle common types"
    assert "__init__" not in vars(CustomJSONEncoder)
    assert SerializerJson.__bases__ == (object,)
    assert textwriter.logger.name == LOGGER
    for name in ("serialize", "serialize_graph", "serialize_cls"):
        assert isinstance(vars(SerializerJson)[name], staticmethod)
    assert SerializerJson.serialize(obj=1) == "1"
    for call in (lambda: SerializerJson.serialize(), lambda: SerializerJson.serialize(1, 2),
                 lambda: SerializerJson.serialize_cls(klass=int)):
        with pytest.raises(TypeError):
            call()


def test_record_type_looked_up_per_call(monkeypatch):
    import pydantic

    monkeypatch.setattr("tarvo_core.config.runbook.CLSSchema",
                        type("Bad", (pydantic.BaseModel,), {"__annotations__": {"x": int}}))
    with pytest.raises(pydantic.ValidationError):
        SerializerJson.serialize_cls(int)
