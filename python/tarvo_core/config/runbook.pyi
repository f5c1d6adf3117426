from enum import Enum
from typing import Any, Dict, List, Optional, Union

from numpy.typing import NDArray
from pydantic import BaseModel
from pydantic_settings import BaseSettings

from tarvo_core.config.trainer_env import TrainerEnvConfig as TrainerEnvConfig
from tarvo_core.config.trainer_target_docker import TrainerTargetDockerConfig as TrainerTargetDockerConfig
from tarvo_core.config.trainer_target_kubernetes import (
    TrainerTargetKubernetesConfig as TrainerTargetKubernetesConfig,
)
from tarvo_core.config.trainer_target_kubernetes_job import (
    TrainerTargetKubernetesJobConfig as TrainerTargetKubernetesJobConfig,
)
from tarvo_core.config.trainer_target_local import TrainerTargetLocalConfig as TrainerTargetLocalConfig
from tarvo_core.config.trainer_target_tarvo import TrainerTargetTarvoConfig as TrainerTargetTarvoConfig
from tarvo_core.config.trainer_target_v2 import TrainerTargetV2Config as TrainerTargetV2Config
from tarvo_core.trainer_target_enum import TrainerTargetEnum as TrainerTargetEnum

class TrainerTargetConfigConfig(BaseModel):
    """The time limits the resource managers apply to every target, in seconds.

    ``sim_timeout`` (default 300) is how long a new simulator may take to become
    ready, ``watchdog_timeout`` (default 600) the limit handed to their
    watchdog.
    """
    sim_timeout: int = 300
    watchdog_timeout: int = 600

class TrainerTargetConfig(BaseModel):
    """The compute target of a run and the time limits applied to every target."""
    local: Optional[TrainerTargetLocalConfig] = None
    docker: Optional[TrainerTargetDockerConfig] = None
    kubernetes: Optional[TrainerTargetKubernetesConfig] = None
    kubernetes_job: Optional[TrainerTargetKubernetesJobConfig] = None
    tarvo: Optional[TrainerTargetTarvoConfig] = None
    v2: Optional[TrainerTargetV2Config] = None
    config: TrainerTargetConfigConfig
    @property
    def sim_info(self) -> Optional[str]:
        """What the simulators of the first target set run on.

        The local target's address, the image of a Docker, Kubernetes, Kubernetes
        job or cloud target, "v2-event-based" for the event-stream target,
        "Unknown" when none is set.
        """
    @property
    def type(self) -> TrainerTargetEnum:
        """The ``TrainerTargetEnum`` member of the first target set.

        Raises:
            Exception: If no target is set.
        """
    @property
    def protocol(self) -> Optional[str]:
        """The protocol of the first target set ("redis-stream" for the event-stream target).

        Raises:
            Exception: If no target is set.
        """

class TrainerConfigMeta(BaseModel):
    """Where a run belongs: its project and organisation identifiers (empty by default)."""
    project_id: str = ""
    org_id: str = ""

class TrainerRayConfig(BaseModel):
    """The distributed runtime of the trainers.

    ``address`` is where it is reached (default "auto").
    """
    address: str = "auto"

class TrainerConfigDependencyType(Enum):
    """The kind of an extra dependency of a run: a pip package ("pip") or a URL ("url").

    A field of this type takes a member or a member's value.
    """
    PIP = "pip"
    URL = "url"

class TrainerConfigDependency(BaseModel):
    """One extra dependency of a run.

    Where it comes from (``url``), its ``version`` and its kind (``type``, a pip
    package by default).
    """
    url: str
    version: str
    type: TrainerConfigDependencyType = TrainerConfigDependencyType.PIP

class TrainerConfigBase(BaseModel):
    """The trainer settings of a run (``TrainerConfig.trainer``).

    The distributed runtime (``ray``), extra ``dependencies`` and the number of
    ``training_cycles`` (None: the trainer's own choice).
    """
    ray: TrainerRayConfig
    dependencies: Optional[List[TrainerConfigDependency]]
    training_cycles: Optional[int] = None

class RecordConfig(BaseModel):
    """The recording made after training.

    The video file (``avi_file_name``, default "record.avi") and the number of
    frames it holds (``max_frames``, default 120).
    """
    avi_file_name: Optional[str] = "record.avi"
    max_frames: Optional[int] = 120

class BenchmarkConfig(BaseModel):
    """The benchmark run after training.

    The result file (``file_name``, default "benchmark.json"), the episodes per
    scenario (default 1) and the steps per episode (default 3600).
    """
    file_name: Optional[str] = "benchmark.json"
    num_episodes_per_scenario: Optional[int] = 1
    num_steps_per_episode: Optional[int] = 3600

class PostProcessingConfig(BaseModel):
    """What runs after training.

    An optional ``record`` (``RecordConfig``) and an optional ``benchmark``
    (``BenchmarkConfig``); None skips it.
    """
    record: Optional[RecordConfig] = None
    benchmark: Optional[BenchmarkConfig] = None

class FlagsConfig(BaseSettings):
    """Run flags, also read from TARVO_FLAGS_* environment variables."""
    print_debug_info: bool = False
    seed: Optional[int] = 1706
    deterministic_training: bool = True
    dry_run_enabled: bool = False
    def __init__(__pydantic_self__, **values: Any) -> None: ...
    dry_run_output_dir: str = "/tmp/tarvo-dry-run"
    dry_run_output_file: str = "output.json"

class TrainerConfig(BaseSettings):
    """The run configuration; also reads unprefixed environment variables named after its fields."""
    env: TrainerEnvConfig
    target: TrainerTargetConfig
    active_working_directory: str = "/tmp/tarvo"
    flags: FlagsConfig
    def __init__(__pydantic_self__, **values: Any) -> None: ...
    trainer: TrainerConfigBase
    post_processing: PostProcessingConfig
    meta: TrainerConfigMeta

class TrainerJobConfig(TrainerConfig):
    """A run configuration together with the JSON form of the agent it trains."""
    agent: Dict[str, Any]
    def __init__(__pydantic_self__, **values: Any) -> None: ...

class RLAlgorithm(str, Enum):
    """The learning algorithm of a skill (its members are texts)."""
    def __new__(cls, value: str) -> RLAlgorithm: ...
    PPO = "PPO"
    DQN = "DQN"

class LearningConfig(BaseModel):
    """How a skill learns.

    The algorithm (``rl_algo``, PPO by default), batch and replay buffer sizes,
    warm-up, and the optimiser settings (``gamma``, ``learning_rate``, gradient
    clipping); a None value leaves the setting to the learning library.
    """
    training_cycles: Optional[int] = None
    train_batch_size: Optional[int] = 4000
    replay_buffer_size: Optional[int] = 50000
    needs_warmup: bool = False
    gamma: Optional[float] = None
    learning_rate: Optional[float] = None
    train_batch_size_per_learner: Optional[int] = None
    grad_clip: Optional[Union[float, str]] = None
    grad_clip_by: Optional[str] = None
    rl_algo: RLAlgorithm = RLAlgorithm.PPO

class ResourcesConfig(BaseModel):
    """The compute a skill trains with.

    Rollout and learner workers, environments per worker, CPUs and GPUs per
    worker, the rollout fragment length and the sampling time limits.
    """
    workers: int = 1
    learner_workers: int = 0
    envs_per_worker: int = 1
    num_cpus_per_worker: Optional[float] = 1.0
    num_gpus_per_worker: Optional[float] = 0.0
    num_cpus_per_learner_worker: Optional[float] = 1.0
    num_gpus_per_learner_worker: Optional[float] = 0.0
    remote_worker_envs: bool = False
    rollout_fragment_length: Optional[Union[int, str]] = "auto"
    sample_timeout_s: Optional[float] = 500.0
    sample_timeout_s_max: Optional[float] = 1000.0

class ModelConfig(BaseModel):
    """A skill's model.

    Where its checkpoints are kept (``checkpoint_uri``) and the sizes of its
    fully connected layers (``fc_layers``, default [256, 256]).
    """
    checkpoint_uri: Optional[str] = "/tmp/tarvo"
    fc_layers: List[int]

class ModelIOConfig(BaseModel):
    """A skill's sensor and action spaces: live spaces in use, JSON space forms when written."""
    sensor_space: Optional[Any] = None
    action_space: Optional[Any] = None
    custom_action_space: bool = False
    custom_sensor_space: bool = False
    filtered_sensor_space: List[str]
    def __init__(self, **data: Any) -> None: ...
    def serialize_model_config(self) -> Dict[str, Any]:
        """The written form of the record.

        Each space as its JSON form (None stays None), then the
        ``custom_action_space``, ``custom_sensor_space`` and
        ``filtered_sensor_space`` fields.
        """

class CLSSchema(BaseModel):
    """A class sent by value: its name, module, encoded source and dependencies."""
    cls_name: str
    cls_module: Optional[str] = None
    cls_src: str
    cls_deps: List[str]

RealValueType = Union[float, int, NDArray]

class MinimizeGoalSchema(BaseModel):
    """A goal that drives the sensor ``sensor_name`` as low as it can.

    It goes down to ``target``, within ``tolerance``.
    """
    type: str
    sensor_name: str
    name: Optional[str] = ""
    stop_value: Optional[RealValueType] = None
    target: Optional[RealValueType] = None
    tolerance: Optional[RealValueType] = 0.1
    stop_steps: Optional[int] = None

class MaintainGoalSchema(BaseModel):
    """A goal that keeps the sensor ``sensor_name`` at a target value or inside boundaries.

    The target is ``target`` within ``tolerance``; the
    boundaries are ``boundary_left`` to ``boundary_right``.
    """
    type: str
    sensor_name: str
    name: Optional[str] = ""
    stop_value: Optional[RealValueType] = None
    target: Optional[Union[RealValueType, str]] = None
    tolerance: Optional[RealValueType] = 0.1
    stop_steps: Optional[int] = None
    scale: Optional[RealValueType] = 1.0
    boundary_left: Optional[RealValueType] = None
    boundary_right: Optional[RealValueType] = None
    boundary_is_relative: Optional[bool] = False

class MaximizeGoalSchema(BaseModel):
    """A goal that drives the sensor ``sensor_name`` as high as it can.

    It goes up to ``target``, within ``tolerance``.
    """
    type: str
    sensor_name: str
    name: Optional[str] = ""
    stop_value: Optional[RealValueType] = None
    target: Optional[RealValueType] = None
    tolerance: Optional[RealValueType] = 0.1
    stop_steps: Optional[int] = None
    scale: Optional[RealValueType] = 1.0

class ApproachGoalSchema(BaseModel):
    """A goal that brings the sensor ``sensor_name`` to a target value or into boundaries.

    The target is ``target`` within ``tolerance``; the
    boundaries are ``boundary_left`` to ``boundary_right``.
    """
    type: str
    sensor_name: str
    name: Optional[str] = ""
    stop_value: Optional[RealValueType] = None
    target: Optional[Union[RealValueType, str]] = None
    tolerance: Optional[RealValueType] = 0.1
    stop_steps: Optional[int] = None
    boundary_left: Optional[RealValueType] = None
    boundary_right: Optional[RealValueType] = None
    boundary_is_relative: Optional[bool] = False
    scale: Optional[RealValueType] = 1.0

class AvoidGoalSchema(BaseModel):
    """A goal that keeps the sensor ``sensor_name`` away from a target value or boundaries.

    The target is ``target``; the boundaries are ``boundary_left``
    to ``boundary_right``, and an episode may end inside them
    (``should_terminate_in_boundary``).
    """
    type: str
    sensor_name: str
    name: Optional[str] = ""
    scale: Optional[RealValueType] = 1.0
    stop_value: Optional[RealValueType] = None
    target: Optional[Union[RealValueType, str]] = None
    tolerance: Optional[RealValueType] = 0.1
    boundary_left: Optional[RealValueType] = None
    boundary_right: Optional[RealValueType] = None
    boundary_is_relative: Optional[bool] = False
    should_terminate_in_boundary: Optional[bool] = False

class GoalCoordinationStrategy:
    """How a coordinated goal combines its goals."""
    AND: int
    OR: int
    THEN: int

class CoordinatedGoalSchema(BaseModel):
    """A goal made of other goals (``goals``).

    They are combined by ``goals_coordination_strategy`` (a
    ``GoalCoordinationStrategy`` value, AND by default) and optionally weighted.
    """
    type: str
    goals: List[GoalSchema]
    goals_coordination_strategy: int = 1
    weights: Optional[List[Union[float, int]]]

GoalSchema = Union[
    ApproachGoalSchema,
    AvoidGoalSchema,
    CoordinatedGoalSchema,
    MaintainGoalSchema,
    MaximizeGoalSchema,
    MinimizeGoalSchema,
]

class SkillImplDataSchema(BaseModel):
    """Implementation data of a skill described by JSON: guidance, goals, constraints."""
    guidance: Optional[dict] = None
    goals: Optional[List[GoalSchema]]
    constraints: Optional[List[dict]] = None
