"""Pydantic records made with kit::Record, through the fixture module _kit_records."""
import pickle

import pytest

import _kit_records as k


class TestRecords:
    def test_fields_defaults_validators_computed(self):
        p = k.Point(x="2", label="abc")
        assert p.model_dump() == {"x": 2, "tags": [], "label": "ABC", "double": 4}
        assert list(k.Point.model_fields) == ["x", "tags", "label"]
        a, b = k.Point(), k.Point()
        a.tags.append("t")
        assert b.tags == []
        assert k.Point.origin().x == 0 and p.norm1() == 2

    def test_subclassed_in_python_and_pickled(self):
        class P2(k.Point):
            y: int = 1

        q = P2(x=1, y=3)
        assert q.model_dump_json() == '{"x":1,"tags":[],"label":null,"y":3,"double":2}'
        global _P2
        _P2 = P2
        P2.__qualname__ = "_P2"
        assert pickle.loads(pickle.dumps(q)) == q

    def test_validation_error(self):
        import pydantic
        with pytest.raises(pydantic.ValidationError):
            k.Point(x="nope")
