import copy
import json
import os
import pickle

import numpy as np
import pydantic
import pydantic_core
import pytest
from pydantic_settings import SettingsError

import tarvo_core.spaces
from tarvo_core.config import runbook as rb
from tarvo_core.trainer_target_enum import TrainerTargetEnum

NO_COMPUTE = ("No compute type specified, specify one of either local, docker, kubernetes, or v2 "
              "in config.<target>")
RUN_VARS = {"ENV", "TARGET", "ACTIVE_WORKING_DIRECTORY", "FLAGS", "TRAINER", "POST_PROCESSING",
            "META", "AGENT"}


@pytest.fixture(autouse=True)
def isolated_env(monkeypatch):
    """Every variable the settings records could read is removed for the test."""
    for name in list(os.environ):
        upper = name.upper()
        if upper in RUN_VARS or upper.startswith("TARVO_FLAGS_"):
            monkeypatch.delenv(name)
    return monkeypatch


# ---- run configuration ---------------------------------------------------------------------

DEFAULT_RUN = {
    "env": {"name": None, "env_init": {}},
    "target": {
        "local": {"address": "localhost:1337", "protocol": "grpc"},
        "docker": None, "kubernetes": None, "kubernetes_job": None, "tarvo": None, "v2": None,
        "config": {"sim_timeout": 300, "watchdog_timeout": 600},
        "sim_info": "localhost:1337", "type": "local", "protocol": "grpc",
    },
    "active_working_directory": "/tmp/tarvo",
    "flags": {"print_debug_info": False, "seed": 1706, "deterministic_training": True,
              "dry_run_enabled": False, "dry_run_output_dir": "/tmp/tarvo-dry-run",
              "dry_run_output_file": "output.json"},
    "trainer": {"ray": {"address": "auto"}, "dependencies": [], "training_cycles": None},
    "post_processing": {"record": None, "benchmark": None},
    "meta": {"project_id": "", "org_id": ""},
}


def keys_deep(obj):
    """Key order of a mapping form, nested mappings included."""
    if isinstance(obj, dict):
        return [(k, keys_deep(v)) for k, v in obj.items()]
    if isinstance(obj, list):
        return [keys_deep(v) for v in obj]
    return None


def test_run_config_defaults_and_json_form():
    cfg = rb.TrainerConfig()
    data = json.loads(cfg.model_dump_json())
    assert data == DEFAULT_RUN
    assert keys_deep(data) == keys_deep(DEFAULT_RUN)
    assert cfg.target.type is TrainerTargetEnum.LOCAL
    assert cfg.model_dump()["target"]["type"] is TrainerTargetEnum.LOCAL


@pytest.mark.parametrize("env, kwargs, path, expected", [
    ({"TARVO_FLAGS_SEED": "7"}, {}, "flags.seed", 7),
    # a flags mapping is built from itself alone: defaults, not the variables
    ({"TARVO_FLAGS_SEED": "7"}, {"flags": {"dry_run_enabled": True}}, "flags.seed", 1706),
    ({"TARVO_FLAGS_SEED": "7"}, {"flags": {"dry_run_enabled": True}}, "flags.dry_run_enabled", True),
    ({"TARVO_FLAGS_SEED": "7"}, {"flags": {"seed": 3}}, "flags.seed", 3),
    ({"tarvo_flags_dry_run_enabled": "1"}, {}, "flags.dry_run_enabled", True),
    ({"TARVO_FLAGS_PRINT_DEBUG_INFO": "true", "TARVO_FLAGS_DRY_RUN_OUTPUT_FILE": "x.json"}, {},
     "flags.dry_run_output_file", "x.json"),
    ({"FLAGS": '{"seed": 9}', "TARVO_FLAGS_SEED": "7"}, {}, "flags.seed", 9),
    # a mapping given by name replaces the variable's JSON as a whole, it is not merged into it
    ({"FLAGS": '{"seed": 9}'}, {"flags": {"dry_run_enabled": True}}, "flags.seed", 1706),
    ({"TARGET": '{"docker": {"image": "d"}}'}, {"target": {"v2": {}}}, "target.docker", None),
    ({"TARGET": '{"v2": {}}'}, {}, "target.type", TrainerTargetEnum.V2),
    ({"active_working_directory": "/w"}, {}, "active_working_directory", "/w"),
    ({"ACTIVE_WORKING_DIRECTORY": "/w"}, {"active_working_directory": "/x"},
     "active_working_directory", "/x"),
    ({"META": '{"project_id": "p"}'}, {}, "meta.project_id", "p"),
    ({"TRAINER": '{"training_cycles": 4, "dependencies": [{"url": "u", "version": "1"}]}'}, {},
     "trainer.training_cycles", 4),
    ({"POST_PROCESSING": '{"record": {}}'}, {}, "post_processing.record.max_frames", 120),
])
def test_run_config_environment_precedence(isolated_env, env, kwargs, path, expected):
    for k, v in env.items():
        isolated_env.setenv(k, v)
    value = rb.TrainerConfig(**kwargs)
    for part in path.split("."):
        value = getattr(value, part)
    assert value == expected


def test_flags_record_reads_environment_only_when_constructed(isolated_env):
    isolated_env.setenv("TARVO_FLAGS_SEED", "7")
    isolated_env.setenv("TARVO_FLAGS_DETERMINISTIC_TRAINING", "0")
    flags = rb.FlagsConfig()
    assert (flags.seed, flags.deterministic_training) == (7, False)
    assert rb.FlagsConfig(seed=None).seed is None
    assert json.loads(rb.FlagsConfig(seed=None).model_dump_json())["seed"] is None
    assert rb.FlagsConfig.model_validate({}).seed == 1706
    # a record given by name is held as it is
    given = rb.FlagsConfig(seed=3)
    assert rb.TrainerConfig(flags=given).flags is given


def test_job_record_environment_and_key_order(isolated_env):
    isolated_env.setenv("AGENT", '{"name": "a"}')
    assert rb.TrainerJobConfig().agent == {"name": "a"}
    assert rb.TrainerJobConfig(agent={"k": 1}).agent == {"k": 1}
    job = rb.TrainerJobConfig(agent={"k": 1}, zeta=1, alpha=2)
    assert list(json.loads(job.model_dump_json())) == [*DEFAULT_RUN, "agent", "zeta", "alpha"]
    assert (job.zeta, job.alpha) == (1, 2)


def test_run_config_extra_keys_are_kept():
    cfg = rb.TrainerConfig(custom={"a": 1})
    assert cfg.custom == {"a": 1}
    assert list(cfg.model_dump()) == [*DEFAULT_RUN, "custom"]
    assert rb.TrainerConfig.model_validate({"custom": 1}).custom == 1


def test_invalid_json_in_structured_variable(isolated_env):
    isolated_env.setenv("TARGET", "{bad")
    with pytest.raises(SettingsError, match='field "target" from source "EnvSettingsSource"'):
        rb.TrainerConfig()


@pytest.mark.parametrize("build, fields", [
    (lambda: rb.FlagsConfig(unknown=1), ["unknown"]),
    (lambda: rb.TrainerConfig(flags={"unknown": 1}), ["flags.unknown"]),
    (lambda: rb.FlagsConfig(seed="abc"), ["seed"]),
    (lambda: rb.TrainerJobConfig(), ["agent"]),
    (lambda: rb.TrainerConfigDependency(), ["url", "version"]),
    (lambda: rb.TrainerConfigDependency(url="u", version="1", type="PIP"), ["type"]),
    (lambda: rb.TrainerConfig(target={"local": 5}), ["target.local"]),
])
def test_validation_errors_name_every_failing_field(build, fields):
    with pytest.raises(pydantic.ValidationError) as err:
        build()
    assert [".".join(map(str, e["loc"])) for e in err.value.errors()] == fields


def test_job_record_with_empty_agent():
    assert rb.TrainerJobConfig(agent={}).agent == {}


def test_dependency_type():
    dep = rb.TrainerConfigDependency(url="u", version="1")
    assert dep.type is rb.TrainerConfigDependencyType.PIP
    assert json.loads(dep.model_dump_json()) == {"url": "u", "version": "1", "type": "pip"}
    assert rb.TrainerConfigDependency(url="u", version="1", type="url").type.name == "URL"
    assert not isinstance(rb.TrainerConfigDependencyType.PIP, str)


def test_post_processing_nested_defaults():
    post = rb.PostProcessingConfig(record={}, benchmark={})
    assert post.model_dump() == {
        "record": {"avi_file_name": "record.avi", "max_frames": 120},
        "benchmark": {"file_name": "benchmark.json", "num_episodes_per_scenario": 1,
                      "num_steps_per_episode": 3600}}
    assert rb.TrainerConfigBase.model_validate({}).ray.address == "auto"


@pytest.mark.parametrize("build, path", [
    (rb.TrainerConfig, "trainer.dependencies"),
    (rb.TrainerConfig, "trainer"),
    (rb.TrainerConfig, "flags"),
    (rb.TrainerConfig, "target"),
    (rb.TrainerConfig, "env.env_init"),
    (rb.TrainerTargetConfig, "config"),
    (rb.ModelConfig, "fc_layers"),
    (rb.ModelIOConfig, "filtered_sensor_space"),
    (lambda: rb.CoordinatedGoalSchema(type="C"), "goals"),
    (lambda: rb.CoordinatedGoalSchema(type="C"), "weights"),
    (rb.SkillImplDataSchema, "goals"),
])
def test_defaults_are_fresh_per_record(build, path):
    def get(obj):
        for part in path.split("."):
            obj = getattr(obj, part)
        return obj
    first, second = build(), build()
    assert get(first) is not get(second)
    before = copy.deepcopy(get(second))
    target = get(first)
    if isinstance(target, list):
        target.append(1)
    elif isinstance(target, dict):
        target["x"] = 1
    else:
        setattr(target, next(iter(type(target).model_fields)), None)
    assert get(second) == before


def test_run_config_pickles():
    cfg = rb.TrainerConfig(extra_key=1)
    assert pickle.loads(pickle.dumps(cfg)) == cfg


# ---- compute target ------------------------------------------------------------------------

@pytest.mark.parametrize("target, sim_info, kind, protocol", [
    ({"local": {"address": "localhost:1337"}}, "localhost:1337", "LOCAL", "grpc"),
    ({"v2": {}}, "v2-event-based", "V2", "redis-stream"),
    ({"docker": {"image": "d", "protocol": "http"}, "kubernetes": {"image": "k"}}, "d", "DOCKER",
     "http"),
    ({"local": {"address": None}}, None, "LOCAL", "grpc"),
    ({"local": {"protocol": None}, "v2": {}}, "localhost:1337", "LOCAL", None),
    ({"kubernetes": {"image": "k"}}, "k", "KUBERNETES", "grpc"),
    ({"kubernetes_job": {"image": "j"}, "tarvo": {"image": "t"}}, "j", "KUBERNETES_JOB", "grpc"),
    ({"tarvo": {"image": "t"}, "v2": {}}, "t", "TARVO", "grpc"),
])
def test_target_computed_values(target, sim_info, kind, protocol):
    cfg = rb.TrainerTargetConfig.model_validate(target)
    assert (cfg.sim_info, cfg.type, cfg.protocol) == (sim_info, TrainerTargetEnum[kind], protocol)
    written = cfg.model_dump()
    assert list(written)[-3:] == ["sim_info", "type", "protocol"]
    # the computed keys are dropped when read back
    assert rb.TrainerTargetConfig.model_validate(written) == cfg


def test_target_computed_values_follow_reassignment():
    cfg = rb.TrainerTargetConfig(v2={})
    cfg.docker = rb.TrainerTargetDockerConfig(image="img")
    assert (cfg.type, cfg.sim_info) == (TrainerTargetEnum.DOCKER, "img")


def test_target_without_any_target():
    cfg = rb.TrainerTargetConfig()
    assert cfg.sim_info == "Unknown"
    assert (cfg.config.sim_timeout, cfg.config.watchdog_timeout) == (300, 600)
    for name in ("type", "protocol"):
        with pytest.raises(Exception) as err:
            getattr(cfg, name)
        assert type(err.value) is Exception and str(err.value) == NO_COMPUTE
    with pytest.raises(Exception, match=r"No compute type specified.*config\.<target>"):
        cfg.model_dump()
    with pytest.raises(Exception, match=r"No compute type specified.*config\.<target>"):
        rb.TrainerConfig(target={}).model_dump_json()


def test_job_target_record_importable_here():
    job = rb.TrainerTargetConfig(kubernetes_job=rb.TrainerTargetKubernetesJobConfig(
        image="i", namespace="n", namespace_sims="s", sim_cpu="1", sim_gpu=0, sim_memory="1Gi"))
    assert job.type is TrainerTargetEnum.KUBERNETES_JOB and job.sim_info == "i"


# ---- learning, resources, model ------------------------------------------------------------

def test_learning_records_defaults():
    assert rb.LearningConfig().model_dump_json() == (
        '{"training_cycles":null,"train_batch_size":4000,"replay_buffer_size":50000,'
        '"needs_warmup":false,"gamma":null,"learning_rate":null,'
        '"train_batch_size_per_learner":null,"grad_clip":null,"grad_clip_by":null,'
        '"rl_algo":"PPO"}')
    assert rb.ResourcesConfig().model_dump_json() == (
        '{"workers":1,"learner_workers":0,"envs_per_worker":1,"num_cpus_per_worker":1.0,'
        '"num_gpus_per_worker":0.0,"num_cpus_per_learner_worker":1.0,'
        '"num_gpus_per_learner_worker":0.0,"remote_worker_envs":false,'
        '"rollout_fragment_length":"auto","sample_timeout_s":500.0,"sample_timeout_s_max":1000.0}')
    assert rb.ModelConfig().model_dump_json() == (
        '{"checkpoint_uri":"/tmp/tarvo","fc_layers":[256,256]}')


@pytest.mark.parametrize("cls, given, field, written", [
    (rb.LearningConfig, {"rl_algo": "DQN"}, "rl_algo", "DQN"),
    (rb.LearningConfig, {"grad_clip": 0.5}, "grad_clip", 0.5),
    (rb.LearningConfig, {"grad_clip": "inf"}, "grad_clip", "inf"),
    (rb.LearningConfig, {"gamma": 1}, "gamma", 1.0),
    (rb.ResourcesConfig, {"rollout_fragment_length": 200}, "rollout_fragment_length", 200),
    (rb.ResourcesConfig, {"num_cpus_per_worker": None}, "num_cpus_per_worker", None),
    (rb.ModelConfig, {"checkpoint_uri": None}, "checkpoint_uri", None),
])
def test_learning_records_values(cls, given, field, written):
    assert json.loads(cls(**given).model_dump_json())[field] == written
    assert type(json.loads(cls(**given).model_dump_json())[field]) is type(written)


def test_rl_algorithm_members():
    cfg = rb.LearningConfig(rl_algo="DQN")
    assert cfg.rl_algo is rb.RLAlgorithm.DQN and cfg.rl_algo == "DQN"


@pytest.mark.parametrize("cls, given", [
    (rb.LearningConfig, {"rl_algo": "dqn"}),
    (rb.LearningConfig, {"train_batch_size": "many"}),
    (rb.ModelConfig, {"fc_layers": [256, 1.5]}),
    (rb.ResourcesConfig, {"workers": None}),
])
def test_learning_records_refuse(cls, given):
    with pytest.raises(pydantic.ValidationError) as err:
        cls(**given)
    assert {e["loc"][0] for e in err.value.errors()} == set(given)


# ---- model input and output ----------------------------------------------------------------

class FakeSpace:
    def __init__(self, form):
        self.form = form

    def to_json(self):
        return dict(self.form)

    def __eq__(self, other):
        return isinstance(other, FakeSpace) and other.form == self.form


@pytest.fixture
def fake_from_json(monkeypatch):
    calls = []

    def from_json(form):
        calls.append(form)
        if form.get("type") == "Bad":
            raise ValueError("unreadable")
        return FakeSpace(form)
    monkeypatch.setattr(tarvo_core.spaces, "from_json", from_json)
    return calls


def test_model_io_defaults():
    assert rb.ModelIOConfig().model_dump() == {
        "sensor_space": None, "action_space": None, "custom_action_space": False,
        "custom_sensor_space": False, "filtered_sensor_space": []}


def test_model_io_converts_space_forms(fake_from_json):
    sensor, action = {"type": "Box", "low": [0]}, {"type": "Discrete", "n": 3}
    io = rb.ModelIOConfig(sensor_space=sensor, action_space=action, custom_action_space=True)
    assert fake_from_json == [sensor, action]
    assert io.sensor_space == FakeSpace(sensor) and io.action_space == FakeSpace(action)
    text = io.model_dump_json()
    assert json.loads(text) == {"sensor_space": sensor, "action_space": action,
                                "custom_action_space": True, "custom_sensor_space": False,
                                "filtered_sensor_space": []}
    assert rb.ModelIOConfig.model_validate_json(text) == io
    del fake_from_json[:]
    # a space object and any other non-mapping value are stored unconverted
    space = FakeSpace({"type": "X"})
    io = rb.ModelIOConfig(sensor_space=space, action_space=[1, 2])
    assert io.sensor_space is space and io.action_space == [1, 2]
    assert fake_from_json == []


def test_model_io_refuses_a_space_form_whose_dtype_is_a_huge_int():
    # 5 kB of YAML give an int past the interpreter's digit limit.
    import yaml
    form = yaml.safe_load("{type: Box, low: [0], high: [1], shape: [1], dtype: 0x" + "f" * 5000
                          + "}")
    with pytest.raises(ValueError, match="Unsupported dtype for a Box: an object of type 'int'"):
        rb.ModelIOConfig(action_space=form)


def test_model_io_inside_another_record(fake_from_json):
    class Options(pydantic.BaseModel):
        model_io: rb.ModelIOConfig = pydantic.Field(default_factory=rb.ModelIOConfig)

    opts = Options.model_validate_json('{"model_io": {"action_space": {"type": "Discrete"}}}')
    assert opts.model_io.action_space == FakeSpace({"type": "Discrete"})
    assert opts.model_dump()["model_io"]["action_space"] == {"type": "Discrete"}


def test_model_io_failures(fake_from_json):
    with pytest.raises(ValueError, match="unreadable"):
        rb.ModelIOConfig(action_space={"type": "Bad"})
    io = rb.ModelIOConfig(action_space=[1])
    for write in (io.model_dump, io.model_dump_json):
        with pytest.raises(Exception, match="has no attribute 'to_json'"):
            write()


def test_model_io_with_package_space():
    discrete = pytest.importorskip("tarvo_core.spaces.discrete")
    form = {"type": "Discrete", "n": 3}
    io = rb.ModelIOConfig(action_space=form)
    assert isinstance(io.action_space, discrete.Discrete)
    assert io.model_dump()["action_space"] == form
    assert rb.ModelIOConfig.model_validate_json(io.model_dump_json()).action_space == io.action_space


def test_cls_schema():
    rec = rb.CLSSchema(cls_name="A", cls_src="src", cls_deps=[])
    assert rec.model_dump_json() == '{"cls_name":"A","cls_module":null,"cls_src":"src","cls_deps":[]}'
    with pytest.raises(pydantic.ValidationError) as err:
        rb.CLSSchema(cls_module="m")
    assert [e["loc"] for e in err.value.errors()] == [("cls_name",), ("cls_src",), ("cls_deps",)]


# ---- goals ---------------------------------------------------------------------------------

APPROACH_KEYS = ["type", "sensor_name", "name", "stop_value", "target", "tolerance", "stop_steps",
                 "boundary_left", "boundary_right", "boundary_is_relative", "scale"]


@pytest.mark.parametrize("cls, keys", [
    (rb.MinimizeGoalSchema, APPROACH_KEYS[:7]),
    (rb.MaximizeGoalSchema, APPROACH_KEYS[:7] + ["scale"]),
    (rb.MaintainGoalSchema, APPROACH_KEYS[:7] + ["scale"] + APPROACH_KEYS[7:10]),
    (rb.ApproachGoalSchema, APPROACH_KEYS),
    (rb.AvoidGoalSchema, ["type", "sensor_name", "name", "scale", "stop_value", "target",
                          "tolerance", "boundary_left", "boundary_right", "boundary_is_relative",
                          "should_terminate_in_boundary"]),
])
def test_goal_record_field_order_and_defaults(cls, keys):
    written = cls(type="T", sensor_name="s").model_dump()
    assert list(written) == keys
    defaults = {"name": "", "tolerance": 0.1, "scale": 1.0, "boundary_is_relative": False,
                "should_terminate_in_boundary": False}
    assert written == {"type": "T", "sensor_name": "s",
                       **{k: defaults.get(k) for k in keys[2:]}}


@pytest.mark.parametrize("cls, accepted", [
    (rb.MinimizeGoalSchema, False), (rb.MaximizeGoalSchema, False),
    (rb.MaintainGoalSchema, True), (rb.ApproachGoalSchema, True), (rb.AvoidGoalSchema, True),
])
def test_goal_target_text(cls, accepted):
    if accepted:
        assert cls(type="T", sensor_name="s", target="up").target == "up"
    else:
        with pytest.raises(pydantic.ValidationError):
            cls(type="T", sensor_name="s", target="up")


@pytest.mark.parametrize("given, stored", [(5, 5), (0.5, 0.5), ("5", 5.0), (None, None)])
def test_real_value_keeps_its_kind(given, stored):
    goal = rb.MinimizeGoalSchema(type="T", sensor_name="s", stop_value=given)
    assert goal.stop_value == stored and type(goal.stop_value) is type(stored)


def test_real_value_arrays():
    arr = np.array([1.0, 2.0])
    goal = rb.MaintainGoalSchema(type="T", sensor_name="s", target=arr)
    assert goal.target is arr and goal.model_dump()["target"] is arr
    with pytest.raises(pydantic_core.PydanticSerializationError):
        goal.model_dump_json()


@pytest.mark.parametrize("cls, given, field", [
    (rb.MinimizeGoalSchema, {"sensor_name": "s"}, "type"),
    (rb.MaximizeGoalSchema, {"type": "T"}, "sensor_name"),
    (rb.MinimizeGoalSchema, {"type": "T", "sensor_name": "s", "tolerance": "x"}, "tolerance"),
    (rb.CoordinatedGoalSchema, {"type": "T", "weights": [1, "x"]}, "weights"),
])
def test_goal_record_errors(cls, given, field):
    with pytest.raises(pydantic.ValidationError) as err:
        cls(**given)
    assert {e["loc"][0] for e in err.value.errors()} == {field}


def test_coordinated_defaults_and_strategy():
    assert rb.CoordinatedGoalSchema(type="C").model_dump() == {
        "type": "C", "goals": [], "goals_coordination_strategy": 1, "weights": []}
    assert rb.CoordinatedGoalSchema(type="C", goals_coordination_strategy=7)\
        .goals_coordination_strategy == 7
    S = rb.GoalCoordinationStrategy
    assert (S.AND, S.OR, S.THEN) == (1, 2, 3) and not isinstance(S, type(rb.RLAlgorithm))


def goal_dump(cls, **fields):
    return cls(sensor_name="s", **fields).model_dump()


@pytest.mark.parametrize("element, kind, extra", [
    # single goals of the other kinds read as approach records, keeping their type text
    (goal_dump(rb.MaximizeGoalSchema, type="MaximizeGoal", scale=2.0), rb.ApproachGoalSchema,
     {"boundary_left": None, "boundary_right": None, "boundary_is_relative": False, "scale": 2.0}),
    (goal_dump(rb.MinimizeGoalSchema, type="MinimizeGoal", stop_steps=3), rb.ApproachGoalSchema,
     {"scale": 1.0, "stop_steps": 3}),
    (goal_dump(rb.MaintainGoalSchema, type="MaintainGoal", boundary_left=1),
     rb.ApproachGoalSchema, {"boundary_left": 1}),
    ({"type": "ApproachGoal", "sensor_name": "s", "target": "up"}, rb.ApproachGoalSchema,
     {"target": "up"}),
    # the avoid kind keeps its own flag
    (goal_dump(rb.AvoidGoalSchema, type="AvoidGoal", should_terminate_in_boundary=True),
     rb.AvoidGoalSchema, {"should_terminate_in_boundary": True}),
    ({"type": "CoordinatedGoal", "goals": [{"type": "Inner", "goals": []}]},
     rb.CoordinatedGoalSchema, {"goals": [{"type": "Inner", "goals": [],
                                           "goals_coordination_strategy": 1, "weights": []}]}),
])
def test_goal_list_reads_mappings(element, kind, extra):
    outer = rb.CoordinatedGoalSchema(type="C", goals=[element])
    (goal,) = outer.goals
    assert type(goal) is kind
    written = goal.model_dump()
    assert written["type"] == element["type"]
    assert {k: written[k] for k in extra} == extra
    # written and read again, the list holds the same kind with the same values
    again = rb.CoordinatedGoalSchema.model_validate(outer.model_dump())
    assert type(again.goals[0]) is kind and again.model_dump() == outer.model_dump()


def test_goal_list_keeps_records_and_nests():
    avoid = rb.AvoidGoalSchema(type="AvoidGoal", sensor_name="s", should_terminate_in_boundary=True)
    inner = rb.CoordinatedGoalSchema(type="Inner", goals=[avoid], weights=[0.5, 1])
    outer = rb.CoordinatedGoalSchema(type="Outer", goals=[inner],
                                     goals_coordination_strategy=rb.GoalCoordinationStrategy.THEN)
    assert outer.goals[0] is inner and inner.goals[0] is avoid
    text = outer.model_dump_json()
    data = json.loads(text)
    assert data["goals"][0]["goals"][0]["should_terminate_in_boundary"] is True
    assert data["goals"][0]["weights"] == [0.5, 1]
    assert rb.CoordinatedGoalSchema.model_validate_json(text).model_dump() == outer.model_dump()


def test_goal_list_element_no_kind_accepts():
    with pytest.raises(pydantic.ValidationError) as err:
        rb.SkillImplDataSchema(goals=[{"sensor_name": "s"}])
    kinds = {e["loc"][2] for e in err.value.errors()}
    assert kinds == {"ApproachGoalSchema", "AvoidGoalSchema", "CoordinatedGoalSchema",
                     "MaintainGoalSchema", "MaximizeGoalSchema", "MinimizeGoalSchema"}


def test_skill_impl_data():
    assert rb.SkillImplDataSchema(filtered_sensor_space=["a"]).model_dump() == {
        "guidance": None, "goals": [], "constraints": None}
    data = rb.SkillImplDataSchema(
        guidance={"g": 1}, constraints=[{"c": 1}],
        goals=[{"type": "AvoidGoal", "sensor_name": "s", "should_terminate_in_boundary": True}])
    assert type(data.goals[0]) is rb.AvoidGoalSchema
    assert rb.SkillImplDataSchema.model_validate_json(data.model_dump_json()) == data
