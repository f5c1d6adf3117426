import json as json
import logging
from typing import Any

import cloudpickle as cloudpickle
import gymnasium.spaces as gym_space
import numpy as np
from gymnasium.envs.registration import EnvSpec as EnvSpec

from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto

logger: logging.Logger

class Serializer:
    """Writes values, arrays and spaces as protobuf messages; every operation is called on the class."""
    @staticmethod
    def serialize(data: Any) -> Any:
        """Encode `data` as a protobuf message: plain values, tuples, lists, dicts, numpy arrays and scalars, None and gymnasium EnvSpec objects as a DataType, gymnasium spaces as their space kind message, and objects with `to_proto` as what it returns.

        Raises ValueError "[Serializer] Unsupported Type: ..." for any other value, at any depth.
        """
    @staticmethod
    @staticmethod
    def serialize_dictionary(d: Any) -> proto.DataType:
        """A DataType whose map holds every value of `d` encoded, under its key; gymnasium space values are wrapped in a Space envelope."""
    @staticmethod
    @staticmethod
    def serialize_array(a: Any) -> proto.DataType:
        """A DataType whose array member holds `a` (an array, or anything numpy turns into one): dtype, shape and raw bytes, pickled for object arrays."""
    @staticmethod
    @staticmethod
    def serialize_list_of_ndarrays(items: list) -> proto.DataType:
        """A DataType whose tuple holds one array value per item of `items`, in order. Raises TypeError when `items` is not exactly a list."""
    @staticmethod
    @staticmethod
    def serialize_stringify(data: Any) -> proto.Stringified:
        """A Stringified message holding `data` as JSON text; JSON's own error for values it cannot hold."""
    @staticmethod
    @staticmethod
    def serialize_ndarray(arr: np.ndarray) -> proto.NumpyArray:
        """A NumpyArray message for the numpy array `arr`: dtype, shape and raw bytes."""
    @staticmethod
    @staticmethod
    def serialize_space_generic(msg: Any, shape: gym_space.Space) -> Any:
        """Set `msg.seed` from the random generator of the space `shape`, when it has one; returns `msg`, changed in place."""
    @staticmethod
    @staticmethod
    def serialize_space_wrap_in_space(space: Any) -> proto.Space:
        """A new Space envelope whose matching member holds a copy of the space kind message `space`. Raises for any other value (logged)."""
    @staticmethod
    def serialize_space_box(space: gym_space.Box) -> proto.SpaceBox:
        """A SpaceBox message for the Box `space`: bounds, shape, dtype and seed."""
    @staticmethod
    def serialize_space_discrete(space: gym_space.Discrete) -> proto.SpaceDiscrete:
        """A SpaceDiscrete message for the Discrete `space`: n, start and seed."""
    @staticmethod
    def serialize_space_tuple(space: gym_space.Tuple) -> proto.SpaceTuple:
        """A SpaceTuple message for the Tuple `space`: its members, each encoded and wrapped in a Space envelope, and its seed."""
    @staticmethod
    def serialize_space_dict(space: gym_space.Dict) -> proto.SpaceDict:
        """A SpaceDict message for the Dict `space`: its members under their keys, each encoded and wrapped in a Space envelope."""
    @staticmethod
    def serialize_scenario_dict(dict: Any) -> proto.DataTypeMap:
        """A DataTypeMap holding the space of every variable of the scenario's `state`, in a Space envelope, under the variable's name."""
    @staticmethod
    def serialize_space_flagvector(space: gym_space.MultiBinary) -> proto.SpaceMultiBinary:
        """A SpaceMultiBinary message for the MultiBinary `space`: its n."""
    @staticmethod
    def serialize_space_choicevector(space: gym_space.MultiDiscrete) -> proto.SpaceMultiDiscrete:
        """A SpaceMultiDiscrete message for the MultiDiscrete `space`: its nvec."""
    @staticmethod
    def serialize_space_text(space: gym_space.Text) -> proto.SpaceText:
        """A SpaceText message for the Text `space`: its lengths and character set."""
    @staticmethod
    def serialize_space_sequence(space: gym_space.Sequence) -> proto.Space:
        """A Space envelope holding a SpaceSequence for the Sequence `space`: its member space (wrapped), maximum length and stack flag."""
    @staticmethod
    def serialize_space_graph(space: Any) -> proto.Space:
        """A Space envelope holding a SpaceGraph for the Graph `space`: its nodes, or its node and edge spaces (wrapped)."""
    @staticmethod
    def serialize_space_constant(constant: Any) -> proto.Space:
        """A Space envelope holding a SpaceConstant: `constant` encoded as a value."""

def _to_wire(data: Any) -> bytes: ...
def _message_to_wire(cls: type, values: tuple) -> bytes: ...
