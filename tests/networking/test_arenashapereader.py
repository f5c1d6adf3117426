import gymnasium.spaces as gs
import numpy as np
import pytest

from tarvo_core.networking.arenashapereader import DeserializerGymSpace
from tarvo_core.networking.serializer import Serializer
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto


def envelope(space):
    return Serializer.serialize_space_wrap_in_space(Serializer.serialize(space))


@pytest.mark.parametrize(
    "space",
    [
        gs.Box(0, 1, (2, 3)),
        gs.Box(0, 9, (), dtype=np.int32),
        gs.Discrete(5, start=2),
        gs.MultiBinary(4),
        gs.MultiBinary((2, 3)),
        gs.MultiDiscrete([3, 4]),
        gs.Text(10, min_length=2, charset="abc"),
        gs.Tuple([gs.Box(0, 1), gs.Tuple([gs.Discrete(2)])]),
        gs.Dict({"b": gs.Discrete(2), "a": gs.MultiBinary(3)}, sort_keys=False),
        gs.Sequence(gs.Discrete(3)),
        gs.Graph(gs.Box(0, 1, (2,)), gs.Discrete(3)),
    ],
    ids=repr,
)
def test_roundtrip_every_kind(space):
    for msg in (Serializer.serialize(space), envelope(space), proto.Space(space=envelope(space))):
        got = DeserializerGymSpace.deserialize(msg)
        assert type(got) is type(space) and got == space
        if isinstance(space, gs.Dict):
            assert list(got.spaces) == list(space.spaces)
        if isinstance(space, gs.Box):
            assert (got.shape, got.dtype) == (space.shape, space.dtype)


@pytest.mark.parametrize(
    "value, text",
    [
        (proto.DataType(), "[Deserializer] Unsupported type: <class 'tarvo_core.proto.quorvanel.v1.main_pb2.DataType'>"),
        (None, "[Deserializer] Unsupported type: <class 'NoneType'>"),
        (proto.Space(), "Unsupported space type: <class 'tarvo_core.proto.quorvanel.v1.main_pb2.Space'>"),
        (proto.Space(constant=proto.SpaceConstant()),
         "[Deserializer] Unsupported type: <class 'tarvo_core.proto.quorvanel.v1.main_pb2.SpaceConstant'>"),
    ],
)
def test_refusals(value, text):
    with pytest.raises(ValueError) as info:
        DeserializerGymSpace.deserialize(value)
    assert str(info.value) == text


def test_box_without_types_and_empty_composites():
    box = DeserializerGymSpace.deserialize_space_box(
        proto.SpaceBox(low=proto.SpaceBoxBound(values=[0]), high=proto.SpaceBoxBound(values=[1])))
    assert box.shape == (1, 1)
    assert DeserializerGymSpace.deserialize(proto.SpaceTuple()) == gs.Tuple([])
    assert DeserializerGymSpace.deserialize(proto.SpaceDict()) == gs.Dict({})
    with pytest.raises(AttributeError):
        DeserializerGymSpace.unwrap_space(object())


def test_signature_notes():
    assert DeserializerGymSpace.deserialize_space_box.__annotations__ == {
        "msg": "proto.SpaceBox", "return": "gym_space.Box"}
    assert DeserializerGymSpace.deserialize_space_tuple.__annotations__ == {
        "msg": "proto.SpaceTuple", "return": "gym_space.Tuple"}
