"""Checks that an agent can be trained."""
from typing import Any, List, Tuple


async def validate_agent(agent: Any) -> Tuple[bool, List[str]]:
    """(is_valid, errors): the agent needs an id, and its skills unique names."""
    errors: List[str] = []
    try:
        agent_id = agent.get_id()
    except Exception as e:  # noqa: BLE001 - reported as a validation error
        errors.append(f"Agent id cannot be read: {e}")
        agent_id = None
    if agent_id is not None and str(agent_id) == "":
        errors.append("Agent id is empty")
    names = [getattr(s, "name", s) for s in getattr(agent, "skills", []) or []]
    seen = set()
    for name in names:
        if name in seen:
            errors.append(f"Skill {name} is defined more than once")
        seen.add(name)
    return (not errors, errors)
