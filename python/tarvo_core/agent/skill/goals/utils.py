"""Goal records to goal objects."""
import importlib
from typing import TYPE_CHECKING, Any, Dict

if TYPE_CHECKING:
    from tarvo_core.agent.skill.goals import goal
else:  # the goal modules import the skill contracts: loaded when used (or the hints are read)
    from tarvo_core.networking._lazyexports import LazyModule
    goal = LazyModule("tarvo_core.agent.skill.goals.goal")

# "type" of a goal record -> the module of that goal kind.
_KINDS = {
    "AvoidGoal": "shunaim",
    "ApproachGoal": "nearaim",
    "MaintainGoal": "holdaim",
    "MaximizeGoal": "raiseaim",
    "MinimizeGoal": "loweraim",
    "CoordinatedGoal": "blendedaim",
}


def from_json(json_data: Dict[str, Any]) -> "goal.Goal":
    """The goal that the record describes, read by its kind's `from_json`."""
    if type(json_data) is not dict:
        raise TypeError("Argument 'json_data' has incorrect type (expected dict, got "
                        f"{type(json_data).__name__})")
    if "type" not in json_data:
        raise ValueError("The goal record has no 'type'")
    kind = json_data["type"]
    module = _KINDS.get(kind) if isinstance(kind, str) else None
    if module is None:
        raise ValueError(f"Unknown goal type: {kind!r}")
    cls: Any = getattr(importlib.import_module(f"{__package__}.{module}"), kind)
    made: "goal.Goal" = cls.from_json(json_data)
    return made
