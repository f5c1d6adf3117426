from typing import Any, Dict, List, Optional

from tarvo_core.agent.scenario.setupknob import ScenarioVariable
from tarvo_core.proto.quorvanel.v1 import main_pb2 as proto
from tarvo_core.schemas.rootlayout import BaseSchema
from tarvo_core.spaces import Box

FLOW_ID_KEY: str

class Scenario:
    """@public
    A scenario is a sensor state representation that describe the initial state of a simulator
    It defines how the simulator should start up so we can start training from it
    We define scenarios with 3 different values that can be sampled from:
    - Box: A continuous range of values (represented by a list)
    - Discrete: A set of numbered values that can only take certain values
    - Constant: A constant value

    Attributes:
        id (str): The unique identifier of the scenario
        name (str): The name of the scenario
        description (str): The description of the scenario
        state (dict): The state of the scenario
    """
    id: str
    name: str
    description: str
    state: dict
    flow_ids: List[str]
    def __init__(self, initial_state: dict, name: str = "", description: str = "") -> None:
        """Initialize a Scenario

        Args:
            initial_state (dict): The initial state of the scenario
            name (str): The name of the scenario
            description (str): The description of the scenario
        """
    def get_flow_ids(self) -> List[str]:
        """Get the flow IDs of the scenario

        Returns:
            List[str]: The flow IDs of the scenario
        """
    def sample(self) -> Dict[str, Any]: ...
    def _map_variables(self, initial_state: dict) -> None:
        """Map the variables the dictionary to a ScenarioVariable"""
    @staticmethod
    def process_value(value: Any) -> Optional[Box | str]: ...
    def items(self) -> Dict[str, Any]: ...
    def to_json(self) -> Dict[str, Any]:
        """Convert the scenario to a JSON dict"""
    @staticmethod
    def from_json(data: dict) -> "Scenario":
        """Create a Scenario from JSON data.
        Delegates to ScenarioSchema for centralized deserialization logic.
        """
    def convert_to_constant(self) -> None:
        """Convert every scenario to a constant scenario"""
    def __eq__(self, other: object) -> bool: ...
    def to_proto(self) -> proto.DataType:
        """We serialize through JSON first, then serialize the JSON
        this works as the serializer supports a Dictionary
        """
    @staticmethod
    def from_proto(proto_str: bytes) -> "Scenario":
        """We deserialize to JSON first then deserialize the JSON"""

class ScenarioSchema(BaseSchema):
    flow_ids: Optional[List[str]]
    @classmethod
    def build(cls, scenarios: Any) -> List["ScenarioSchema"]: ...
    @classmethod
    def from_scenario(cls, scenario: Scenario) -> "ScenarioSchema": ...
    @classmethod
    def from_json(cls, data: dict) -> Scenario:  # type: ignore[override]
        """Create a Scenario instance from JSON data.
        This centralizes the deserialization logic in the Schema class.
        """
