"""The agent: a named set of skills, as the trainer and the job description use it."""
from typing import Any, Dict, List, Optional


class Agent:
    """What the trainer calls of an agent: initialisation, its id and working directory, the
    dependency graph and training order of its skills, its remote modules and dependencies, and
    its JSON description.

    The package's own agent: its skills depend on none of the others, and they are trained in the
    order given. A skill is named by what it is: a text is the name, a mapping gives its "name"
    entry, any other object its `name` attribute (the skill's text form when one is missing).

    Args:
        name (str): the agent's name, which is also its id. Defaults to "agent".
        skills (list, optional): the skills (objects, records or names), in training order; kept
            as a new list.
        remote_loaded_modules (list of str, optional): the modules that remote parts of the agent
            load; kept as given.
        remote_dependencies (list of str, optional): the dependencies of the remote parts of the
            agent; kept as given.
        sensors (list, optional): the agent's sensors; kept as a new list.
        perceptors (list, optional): the agent's perceptors; kept as a new list.

    Example:
        >>> agent = Agent("rover", skills=["drive", {"name": "park"}])
        >>> agent.get_training_order()
        ['drive', 'park']
        >>> agent.build_graph()
        {'drive': [], 'park': []}
        >>> agent.to_json()
        {'name': 'rover', 'skills': ['drive', 'park']}
    """

    def __init__(self, name: str = "agent", skills: Optional[List[Any]] = None,
                 remote_loaded_modules: Optional[List[str]] = None,
                 remote_dependencies: Optional[List[str]] = None,
                 sensors: Optional[List[Any]] = None,
                 perceptors: Optional[List[Any]] = None) -> None:
        self.name = name
        self.sensors = list(sensors or [])
        self.perceptors = list(perceptors or [])
        self.skills = list(skills or [])
        self.remote_loaded_modules = remote_loaded_modules
        self.remote_dependencies = remote_dependencies
        self.active_directory: Optional[str] = None
        self.initialized = False

    async def init(self) -> None:
        """Initialises the agent: marks it initialised (`initialized` becomes True)."""
        self.initialized = True

    def get_id(self) -> str:
        """The agent's id: its name."""
        return self.name

    def set_active_directory(self, directory: str) -> None:
        """Records the agent's working directory.

        Args:
            directory (str): the directory, kept as `active_directory`.
        """
        self.active_directory = directory

    def build_graph(self) -> Dict[str, List[str]]:
        """The dependency graph of the skills: each skill's name mapped to the names of the
        skills it depends on. The skills of this agent depend on none, so every list is empty.

        Returns:
            dict: skill name -> list of skill names, in the skills' order.
        """
        return {self._skill_name(s): [] for s in self.skills}

    def get_training_order(self) -> List[str]:
        """The names of the skills in the order they are trained: the order they were given in.

        Returns:
            list of str
        """
        return [self._skill_name(s) for s in self.skills]

    def get_remote_loaded_modules(self) -> Optional[List[str]]:
        """The modules that remote parts of the agent load, as given to the constructor (None
        when none were given)."""
        return self.remote_loaded_modules

    def get_remote_dependencies(self) -> Optional[List[str]]:
        """The dependencies of the remote parts of the agent, as given to the constructor (None
        when none were given)."""
        return self.remote_dependencies

    def get_sensors(self) -> List[Any]:
        """The agent's sensors (the list itself, not a copy)."""
        return self.sensors

    @classmethod
    def from_json(cls, data: Dict[str, Any]) -> "Agent":
        """An agent from its JSON description: "name", "skills", "sensors" (sensor records) and
        "perceptors" (perceptor records)."""
        from tarvo_core.agent.perceptor import PerceptorSchema
        from tarvo_core.agent.sensors.sensor import SensorSchema

        return cls(name=data.get("name", "agent"), skills=data.get("skills"),
                   sensors=[SensorSchema.from_json(dict(s)) for s in data.get("sensors") or []],
                   perceptors=[PerceptorSchema.from_json(p) for p in data.get("perceptors") or []])

    def to_json(self) -> Dict[str, Any]:
        """The agent's JSON description: {"name": its name, "skills": the names of its skills
        in training order}."""
        return {"name": self.name, "skills": self.get_training_order()}

    @staticmethod
    def _skill_name(skill: Any) -> str:
        if isinstance(skill, str):
            return skill
        if isinstance(skill, dict):
            return skill.get("name", str(skill))
        return getattr(skill, "name", str(skill))

    def __str__(self) -> str:
        return f"Agent({self.name})"
