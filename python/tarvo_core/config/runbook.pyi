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
    sim_timeout: int = 300
    watchdog_timeout: int = 600

class TrainerTargetConfig(BaseModel):
    local: Optional[TrainerTargetLocalConfig] = None
    docker: Optional[TrainerTargetDockerConfig] = None
    kubernetes: Optional[TrainerTargetKubernetesConfig] = None
    kubernetes_job: Optional[TrainerTargetKubernetesJobConfig] = None
    tarvo: Optional[TrainerTargetTarvoConfig] = None
    v2: Optional[TrainerTargetV2Config] = None
    config: TrainerTargetConfigConfig
    @property
    def sim_info(self) -> Optional[str]: ...
    @property
    def type(self) -> TrainerTargetEnum: ...
    @property
    def protocol(self) -> Optional[str]: ...

class TrainerConfigMeta(BaseModel):
    project_id: str = ""
    org_id: str = ""

class TrainerRayConfig(BaseModel):
    address: str = "auto"

class TrainerConfigDependencyType(Enum):
    PIP = "pip"
    URL = "url"

class TrainerConfigDependency(BaseModel):
    url: str
    version: str
    type: TrainerConfigDependencyType = TrainerConfigDependencyType.PIP

class TrainerConfigBase(BaseModel):
    ray: TrainerRayConfig
    dependencies: Optional[List[TrainerConfigDependency]]
    training_cycles: Optional[int] = None

class RecordConfig(BaseModel):
    avi_file_name: Optional[str] = "record.avi"
    max_frames: Optional[int] = 120

class BenchmarkConfig(BaseModel):
    file_name: Optional[str] = "benchmark.json"
    num_episodes_per_scenario: Optional[int] = 1
    num_steps_per_episode: Optional[int] = 3600

class PostProcessingConfig(BaseModel):
    record: Optional[RecordConfig] = None
    benchmark: Optional[BenchmarkConfig] = None

class FlagsConfig(BaseSettings):
    print_debug_info: bool = False
    seed: Optional[int] = 1706
    deterministic_training: bool = True
    dry_run_enabled: bool = False
    def __init__(__pydantic_self__, **values: Any) -> None: ...
    dry_run_output_dir: str = "/tmp/tarvo-dry-run"
    dry_run_output_file: str = "output.json"

class TrainerConfig(BaseSettings):
    env: TrainerEnvConfig
    target: TrainerTargetConfig
    active_working_directory: str = "/tmp/tarvo"
    flags: FlagsConfig
    def __init__(__pydantic_self__, **values: Any) -> None: ...
    trainer: TrainerConfigBase
    post_processing: PostProcessingConfig
    meta: TrainerConfigMeta

class TrainerJobConfig(TrainerConfig):
    agent: Dict[str, Any]
    def __init__(__pydantic_self__, **values: Any) -> None: ...

class RLAlgorithm(str, Enum):
    def __new__(cls, value: str) -> RLAlgorithm: ...
    PPO = "PPO"
    DQN = "DQN"

class LearningConfig(BaseModel):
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
    checkpoint_uri: Optional[str] = "/tmp/tarvo"
    fc_layers: List[int]

class ModelIOConfig(BaseModel):
    sensor_space: Optional[Any] = None
    action_space: Optional[Any] = None
    custom_action_space: bool = False
    custom_sensor_space: bool = False
    filtered_sensor_space: List[str]
    def __init__(self, **data: Any) -> None: ...
    def serialize_model_config(self) -> Dict[str, Any]: ...

class CLSSchema(BaseModel):
    cls_name: str
    cls_module: Optional[str] = None
    cls_src: str
    cls_deps: List[str]

RealValueType = Union[float, int, NDArray]

class MinimizeGoalSchema(BaseModel):
    type: str
    sensor_name: str
    name: Optional[str] = ""
    stop_value: Optional[RealValueType] = None
    target: Optional[RealValueType] = None
    tolerance: Optional[RealValueType] = 0.1
    stop_steps: Optional[int] = None

class MaintainGoalSchema(BaseModel):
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
    type: str
    sensor_name: str
    name: Optional[str] = ""
    stop_value: Optional[RealValueType] = None
    target: Optional[RealValueType] = None
    tolerance: Optional[RealValueType] = 0.1
    stop_steps: Optional[int] = None
    scale: Optional[RealValueType] = 1.0

class ApproachGoalSchema(BaseModel):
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
    AND: int
    OR: int
    THEN: int

class CoordinatedGoalSchema(BaseModel):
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
    guidance: Optional[dict] = None
    goals: Optional[List[GoalSchema]]
    constraints: Optional[List[dict]] = None
