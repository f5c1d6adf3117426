from typing import Any

import gymnasium.spaces as gym_space
import numpy as np

from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto

class DeserializerGymSpace:
    """Reads space messages into gymnasium spaces; every operation is a static method."""
    @staticmethod
    def unwrap_space(space: proto.Space) -> gym_space.Space:
        """The gymnasium space in a Space envelope. Raises ValueError for an envelope with no member set."""
    @staticmethod
    def deserialize(data: Any) -> gym_space.Space:
        """The gymnasium space of a Space envelope or space kind message. Raises ValueError "[Deserializer] Unsupported type: ..." for any other object."""
    @staticmethod
    def deserialize_space_box(msg: "proto.SpaceBox") -> "gym_space.Box":
        """A gymnasium Box from a SpaceBox message: bounds, shape and dtype."""
    @staticmethod
    def deserialize_space_discrete(discrete: proto.SpaceDiscrete) -> gym_space.Discrete:
        """A gymnasium Discrete from a SpaceDiscrete message: n and start."""
    @staticmethod
    def deserialize_space_tuple(msg: "proto.SpaceTuple") -> "gym_space.Tuple":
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
