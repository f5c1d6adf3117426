import json as json
import logging
from typing import Any

import cloudpickle as cloudpickle
import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto

logger: logging.Logger

class Deserializer:
    """Reads the package's protobuf messages back; every operation is a static method."""
    @staticmethod
    def deserialize(data: Any) -> Any:
        """The value a message holds: a DataType's value, a NumpyArray's array, a Stringified's JSON value, or the gymnasium space of a Space envelope or kind message.

        Raises ValueError "[Deserializer] Unsupported Type: ..." for anything else.
        """
    @staticmethod
    def deserialize_stringified(msg: proto.Stringified) -> Any:
        """The value of a Stringified message's JSON text."""
    @staticmethod
    def deserialize_datatype(data: proto.DataType) -> Any:
        """The value a DataType message holds (containers, arrays and spaces decoded in turn)."""
    @staticmethod
    def deserialize_ndarray(msg: proto.NumpyArray) -> np.ndarray:
        """The numpy array of a NumpyArray message."""
    @staticmethod
    def deserialize_gym_unwrap_space(space: Any) -> gym_space.Space:
        """The gymnasium space in a Space envelope. Raises ValueError "Unsupported space type: ..." for an envelope with no member set."""
    @staticmethod
    def deserialize_space_box(msg: proto.SpaceBox) -> gym_space.Box:
        """A gymnasium Box from a SpaceBox message: bounds, shape and dtype."""
    @staticmethod
    def deserialize_space_discrete(discrete: proto.SpaceDiscrete) -> gym_space.Discrete:
        """A gymnasium Discrete from a SpaceDiscrete message: n and start."""
    @staticmethod
    def deserialize_space_tuple(msg: proto.SpaceTuple) -> gym_space.Tuple:
        """A gymnasium Tuple from a SpaceTuple message, each member unwrapped."""
    @staticmethod
    def deserialize_space_dict(msg: proto.SpaceDict) -> gym_space.Dict:
        """A gymnasium Dict from a SpaceDict message, each member unwrapped."""
    @staticmethod
    def deserialize_space_sequence(seq: proto.SpaceSequence) -> gym_space.Sequence:
        """A gymnasium Sequence from a SpaceSequence message."""
    @staticmethod
    def deserialize_space_graph(graph: proto.SpaceGraph) -> gym_space.Graph:
        """A graph space from a SpaceGraph message."""
    @staticmethod
    def deserialize_space_flagvector(flagvector: proto.SpaceMultiBinary) -> gym_space.MultiBinary:
        """A gymnasium MultiBinary from a SpaceMultiBinary message."""
    @staticmethod
    def deserialize_space_choicevector(choicevector: proto.SpaceMultiDiscrete) -> gym_space.MultiDiscrete:
        """A gymnasium MultiDiscrete from a SpaceMultiDiscrete message."""
    @staticmethod
    def deserialize_space_text(text: proto.SpaceText) -> gym_space.Text:
        """A gymnasium Text from a SpaceText message: lengths and character set."""

def _from_wire(data: bytes) -> Any: ...
def _message_from_wire(cls: type, data: bytes) -> tuple: ...
