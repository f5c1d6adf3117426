"""The agent: a named set of skills, as the trainer and the job description use it."""
from typing import Any, Dict, List, Optional


class Agent:
    """What the trainer calls of an agent: initialisation, its id and working directory, the
    dependency graph and training order of its skills, its remote modules and dependencies, and
    its JSON description."""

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
        self.initialized = True

    def get_id(self) -> str:
        return self.name

    def set_active_directory(self, directory: str) -> None:
        self.active_directory = directory

    def build_graph(self) -> Dict[str, List[str]]:
        return {self._skill_name(s): [] for s in self.skills}

    def get_training_order(self) -> List[str]:
        return [self._skill_name(s) for s in self.skills]

    def get_remote_loaded_modules(self) -> Optional[List[str]]:
        return self.remote_loaded_modules

    def get_remote_dependencies(self) -> Optional[List[str]]:
        return self.remote_dependencies

    def get_sensors(self) -> List[Any]:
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
