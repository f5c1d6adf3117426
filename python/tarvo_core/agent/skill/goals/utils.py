"""Goal records to goal objects."""
import importlib

# "type" of a goal record -> the module of that goal kind.
_KINDS = {
    "AvoidGoal": "shunaim",
    "ApproachGoal": "nearaim",
    "MaintainGoal": "holdaim",
    "MaximizeGoal": "raiseaim",
    "MinimizeGoal": "loweraim",
    "CoordinatedGoal": "blendedaim",
}


def from_json(record):
    """The goal that the record describes, read by its kind's `from_json`."""
    kind = record.get("type") if hasattr(record, "get") else None
    module = _KINDS.get(kind) if isinstance(kind, str) else None
    if module is None:
        raise ValueError(f"Unknown goal type: {kind!r}")
    cls = getattr(importlib.import_module(f"{__package__}.{module}"), kind)
    return cls.from_json(record)
