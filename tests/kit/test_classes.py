"""Classes made with kit::Class, through the fixture module _kit_classes."""
import asyncio
import inspect
import pickle

import pytest

import _kit_classes as k
import _kit_coroutines as coroutines
import _kit_functions as functions
import _kit_records as records


class TestClasses:
    def test_abstract_method_blocks_until_overridden(self):
        with pytest.raises(TypeError, match="abstract method reward"):
            k.Teacher()

        class Half(k.Teacher):
            pass

        with pytest.raises(TypeError):
            Half()

        class T(k.Teacher):
            async def reward(self, obs):
                return obs + 1

        t = T(3)
        assert isinstance(t, k.Teacher)
        assert asyncio.run(t.scaled(1)) == 6
        assert T.kind() == "teacher"
        made = T.make()
        assert type(made) is T and made.scale == 2
        made.double = 10
        assert made.scale == 5 and made.double == 10

    def test_class_metadata(self):
        assert k.Teacher.__module__ == "_kit_classes"
        assert k.Teacher.__qualname__ == "Teacher"
        assert k.Teacher.__doc__ == "A teacher."
        assert k.Teacher.scaled.__qualname__ == "Teacher.scaled"
        import abc
        assert type(k.Teacher) is abc.ABCMeta

    def test_property_docs_are_the_properties_own(self):
        # with and without a setter; the text is on the property, so help() shows it
        assert k.Teacher.__dict__["double"].__doc__ == "Twice the scale."
        assert k.Teacher.__dict__["half"].__doc__ == "Half the scale."
        assert k.Teacher.__dict__["double"].fset is not None
        assert k.Teacher.__dict__["half"].fset is None
        assert records.Point.__dict__["double"].__doc__ == "Twice x."
        assert records.Point.model_computed_fields["double"].description == "Twice x."

    def test_members_bind_and_pickle_by_qualified_name(self):
        class T(k.Teacher):
            def reward(self, obs):
                return obs

        t = T(3)
        assert t.kind() == "teacher" and type(t.make()) is T
        assert str(inspect.signature(T.make)) == "()"
        assert str(inspect.signature(k.Teacher.__dict__["make"].__func__)) == "(cls)"
        assert k.Teacher.double.fget.__qualname__ == "Teacher.double"
        bag = k.Bag(a=1)
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            for obj in (functions.sig, coroutines.checked, k.Teacher.kind, k.Teacher.scaled,
                        k.Teacher.__init__, records.Point.norm1):
                assert pickle.loads(pickle.dumps(obj, proto)) is obj
            for bound in (k.Teacher.make, records.Point.origin):
                assert pickle.loads(pickle.dumps(bound, proto)) == bound
            assert pickle.loads(pickle.dumps(bag.total, proto))() == 1

    def test_dict_base(self):
        b = k.Bag(a=1, b=2)
        assert isinstance(b, dict) and b.total() == 3
        assert pickle.loads(pickle.dumps(b)) == {"a": 1, "b": 2}
