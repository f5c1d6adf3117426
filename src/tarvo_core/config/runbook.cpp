// Run configuration records: run flags and settings, compute target, learning, resources and
// model settings, a skill's model input and output, and the goal records.
#include <kit/kit.hpp>

#include <initializer_list>
#include <string>
#include <utility>

#include "annotations.hpp"

namespace py = kit::py;

namespace {

constexpr const char* kNoComputeType =
    "No compute type specified, specify one of either local, docker, kubernetes, or v2 in "
    "config.<target>";
// The event-stream target has no address or image to report and its protocol is fixed, so sim_info
// and protocol answer with these two texts for it.
constexpr const char* kV2SimInfo = "v2-event-based";
constexpr const char* kV2Protocol = "redis-stream";
constexpr const char* kUnknownSimInfo = "Unknown";

// ---- annotations -------------------------------------------------------------------------

using annotations::any_type;
using annotations::b;
using annotations::list_of;
using annotations::opt;
using annotations::union_of;

// A default factory that is a plain callable of no arguments.
template <class F>
kit::factory factory_of(py::handle module_name, const char* name, F&& f) {
    // The name serves as both the name and the qualified name of the Python function. The callable
    // runs anew for each record that needs the default, so mutable defaults are not shared between
    // records.
    return kit::factory(kit::function(module_name, name, name, std::forward<F>(f)));
}
kit::factory new_list() { return kit::factory(b("list")); }

// Builds the enum through the functional form of Python's enum.Enum and publishes it on the
// module. The members go in as a list of pairs, which keeps their order.
py::object make_enum(py::module_& m, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members,
                     bool text_members, const char* doc) {
    py::list items;
    for (auto& [k, v] : members) items.append(py::make_tuple(k, v));
    py::dict kw;
    // The functional form would otherwise guess the defining module from the calling frame, which
    // is no help when the caller is native code. Pickling finds a member's class through the
    // module and the qualified name, so both are given.
    kw["module"] = m.attr("__name__");
    kw["qualname"] = name;
    // With the str mixin a member is itself a text, so RLAlgorithm.PPO == "PPO" holds. Without it
    // a member differs from its value, although pydantic still accepts the value for a field of
    // the enum type.
    if (text_members) kw["type"] = b("str");
    py::object cls = kit::import("enum").attr("Enum")(name, items, **kw);
    cls.attr("__doc__") = py::str(doc);
    m.attr(name) = cls;
    return cls;
}

// Note [settings read the environment only when constructed]
// pydantic calls a custom __init__ of a record also when it validates a nested mapping into it,
// and BaseSettings.__init__ is what reads the environment. A settings record that arrives as a
// mapping (the `flags` entry of a run configuration, or model_validate) must be built from that
// mapping alone, so the record is rebuilt to validate mappings without its __init__; calling the
// class still runs BaseSettings.__init__ and reads the variables.
void construct_only_env(py::object cls) {
    // The flag is read while pydantic builds the validator, so it has to be changed before the
    // rebuild; setting it alone would leave the existing validator as it was.
    cls.attr("__pydantic_custom_init__") = py::bool_(false);
    // force is needed because the class is already complete and a plain model_rebuild would do
    // nothing. The explicit empty namespace keeps pydantic from looking for names in the calling
    // frame.
    cls.attr("model_rebuild")(py::arg("force") = true, py::arg("_types_namespace") = py::dict());
}

// ---- run configuration -------------------------------------------------------------------

py::object flags_config(py::module_& m) {
    kit::Record r(m, "FlagsConfig", {kit::base_settings()});
    r.doc("Run flags, also read from TARVO_FLAGS_* environment variables.");
    // With this prefix the variable TARVO_FLAGS_SEED=7 gives seed 7 when FlagsConfig() is called
    // without a seed.
    r.config(py::dict(py::arg("env_prefix") = "TARVO_FLAGS_"));
    r.field("print_debug_info", b("bool"), py::bool_(false));
    // None is a valid seed and differs from leaving the field out, which gives the default number.
    r.field("seed", opt(b("int")), py::int_(1706));
    r.field("deterministic_training", b("bool"), py::bool_(true));
    r.field("dry_run_enabled", b("bool"), py::bool_(false));
    r.field("dry_run_output_dir", b("str"), py::str("/tmp/tarvo-dry-run"));
    r.field("dry_run_output_file", b("str"), py::str("output.json"));
    py::object cls = r.finish();
    // Needs the finished class, and has to happen before TrainerConfig takes the class as a field
    // type, so that the run configuration's validator is built from the changed one.
    construct_only_env(cls);
    return cls;
}

// Note [a value given when building beats the environment as a whole]
// pydantic-settings deep-merges sources, so a mapping given for a structured field would be
// merged with the JSON of that field's variable (TARGET, FLAGS, AGENT ...). The environment
// source is wrapped to leave out every field the caller gave.
py::object env_without_given(py::object init_settings, py::object env_settings) {
    // Returns a stand-alone callable in place of the environment source. Both sources are captured
    // by value because pydantic-settings calls it after this function has returned.
    return kit::callable(
        "EnvSettingsSource",
        [init_settings, env_settings]() {
            // init_kwargs holds the values the caller passed to the constructor, by field name.
            py::dict given = init_settings.attr("init_kwargs");
            py::dict env = env_settings();
            // When one side is empty nothing can collide, so the environment's values go on
            // unchanged.
            if (given.empty() || env.empty()) return env;
            py::dict out;
            // For example, a caller gives target with docker while the variable TARGET holds a
            // local target. A deep merge would leave both set, and first_set would then pick local
            // over the caller's choice. Dropping the whole target key from the environment's
            // values prevents that; keys the caller did not give still come through.
            for (auto [k, v] : env)
                if (!given.contains(k)) out[k] = v;
            return out;
        });
}

// Declares the records from the inside out, because a field needs the finished class of the record
// it holds. The target_config argument is the class returned by the function of the same name and
// hides that function here.
void trainer_records(py::module_& m, py::object target_config) {
    py::object mod = m.attr("__name__");

    kit::Record meta(m, "TrainerConfigMeta");
    meta.doc("Where a run belongs: its project and organisation identifiers (empty by default).");
    meta.field("project_id", b("str"), py::str(""));
    meta.field("org_id", b("str"), py::str(""));
    py::object meta_cls = meta.finish();

    kit::Record ray(m, "TrainerRayConfig");
    ray.doc("The distributed runtime of the trainers.\n\n"
            "``address`` is where it is reached (default \"auto\").");
    ray.field("address", b("str"), py::str("auto"));
    py::object ray_cls = ray.finish();

    py::object dep_type =
        make_enum(m, "TrainerConfigDependencyType", {{"PIP", "pip"}, {"URL", "url"}}, false,
                  "The kind of an extra dependency of a run: a pip package (\"pip\") or a URL "
                  "(\"url\").\n\n"
                  "A field of this type takes a member or a member's value.");
    kit::Record dep(m, "TrainerConfigDependency");
    dep.doc("One extra dependency of a run.\n\n"
            "Where it comes from (``url``), its ``version`` and its kind (``type``, a pip\n"
            "package by default).");
    // url and version have no default, so a dependency without either of them is refused; type
    // falls back to PIP.
    dep.field("url", b("str"));
    dep.field("version", b("str"));
    dep.field("type", dep_type, dep_type.attr("PIP"));
    py::object dep_cls = dep.finish();

    kit::Record base(m, "TrainerConfigBase");
    base.doc("The trainer settings of a run (``TrainerConfig.trainer``).\n\n"
             "The distributed runtime (``ray``), extra ``dependencies`` and the number of\n"
             "``training_cycles`` (None: the trainer's own choice).");
    base.field("ray", ray_cls, kit::factory(ray_cls));
    // The list may be None or empty, and the default is a new empty list, so code that reads it
    // has to allow for both forms.
    base.field("dependencies", opt(list_of(dep_cls)), new_list());
    base.field("training_cycles", opt(b("int")), py::none());
    py::object base_cls = base.finish();

    kit::Record rec(m, "RecordConfig");
    rec.doc("The recording made after training.\n\n"
            "The video file (``avi_file_name``, default \"record.avi\") and the number of\n"
            "frames it holds (``max_frames``, default 120).");
    rec.field("avi_file_name", opt(b("str")), py::str("record.avi"));
    rec.field("max_frames", opt(b("int")), py::int_(120));
    py::object rec_cls = rec.finish();

    kit::Record bench(m, "BenchmarkConfig");
    bench.doc("The benchmark run after training.\n\n"
              "The result file (``file_name``, default \"benchmark.json\"), the episodes per\n"
              "scenario (default 1) and the steps per episode (default 3600).");
    bench.field("file_name", opt(b("str")), py::str("benchmark.json"));
    bench.field("num_episodes_per_scenario", opt(b("int")), py::int_(1));
    bench.field("num_steps_per_episode", opt(b("int")), py::int_(3600));
    py::object bench_cls = bench.finish();

    kit::Record post(m, "PostProcessingConfig");
    post.doc("What runs after training.\n\n"
             "An optional ``record`` (``RecordConfig``) and an optional ``benchmark``\n"
             "(``BenchmarkConfig``); None skips it.");
    // Both steps are off by default. Giving an empty mapping is enough to switch one on, because
    // the fields of RecordConfig and BenchmarkConfig have defaults.
    post.field("record", opt(rec_cls), py::none());
    post.field("benchmark", opt(bench_cls), py::none());
    py::object post_cls = post.finish();

    py::object flags_cls = flags_config(m);
    // Read from the module, so the module set-up must have placed TrainerEnvConfig there before
    // this function is called.
    py::object env_cls = m.attr("TrainerEnvConfig");

    kit::Record run(m, "TrainerConfig", {kit::base_settings()});
    run.doc("The run configuration; also reads unprefixed environment variables named after "
            "its fields.");
    // Unknown keys are kept instead of refused. A job's mapping with its agent entry can thus be
    // read as a plain TrainerConfig without losing that entry.
    run.config(py::dict(py::arg("extra") = "allow"));
    run.field("env", env_cls, kit::factory(env_cls));
    // A run that names no target gets a local one. The class is captured by value because the
    // factory is called long after this function has ended.
    run.field("target", target_config,
              factory_of(mod, "default_target", [target_config]() {
                  py::dict local;
                  local["address"] = "localhost:1337";
                  py::dict data;
                  data["local"] = local;
                  // Validating a nested dictionary lets pydantic build the local target's record,
                  // so its class is not needed here.
                  return target_config.attr("model_validate")(data);
              }));
    run.field("active_working_directory", b("str"), py::str("/tmp/tarvo"));
    // Leaving flags out calls FlagsConfig(), which reads the TARVO_FLAGS_ variables. Giving a
    // mapping, even an empty one, validates that mapping alone, so the variables then have no
    // effect.
    run.field("flags", flags_cls, kit::factory(flags_cls));
    run.field("trainer", base_cls, kit::factory(base_cls));
    run.field("post_processing", post_cls, kit::factory(post_cls));
    run.field("meta", meta_cls, kit::factory(meta_cls));
    // pydantic-settings calls this hook on each construction to learn which sources to use; an
    // earlier source in the returned tuple wins over a later one.
    run.def_classmethod(
        "settings_customise_sources",
        [](py::object, py::object, py::object init_settings, py::object env_settings,
           py::object dotenv_settings, py::object file_secret_settings) {
            // Only the environment source is replaced; the dotenv and secrets sources go on as
            // they came, so their values for a structured field can still be merged with the
            // caller's.
            return py::make_tuple(init_settings, env_without_given(init_settings, env_settings),
                                  dotenv_settings, file_secret_settings);
        },
        py::arg("settings_cls"), py::arg("init_settings"), py::arg("env_settings"),
        py::arg("dotenv_settings"), py::arg("file_secret_settings"),
        kit::doc("The settings sources in priority order (the pydantic-settings hook).\n\n"
                 "Values given when building come first; the environment follows but leaves\n"
                 "out every field given when building, so a mapping given for a structured\n"
                 "field is never merged with that field's variable; then the dotenv file\n"
                 "and the secrets.\n\n"
                 "Returns:\n"
                 "    The tuple (init, environment, dotenv, secrets) of sources."));
    py::object run_cls = run.finish();
    // Done before TrainerJobConfig is derived, but the subclass does not inherit the effect:
    // pydantic works the constructor flag out again for each class, which is why the job's class
    // gets its own call below.
    construct_only_env(run_cls);

    kit::Record job(m, "TrainerJobConfig", {run_cls});
    job.doc("A run configuration together with the JSON form of the agent it trains.");
    // The agent has no default, so a job configuration without one is refused unless a source such
    // as the variable AGENT supplies it. Its content is kept as a plain dictionary and is not
    // checked here.
    job.field("agent", kit::typing("Dict", py::make_tuple(b("str"), any_type())));
    construct_only_env(job.finish());
}

// ---- compute target ----------------------------------------------------------------------

struct TargetKind {
    // The name of the field on TrainerTargetConfig that holds this target's record, or None when
    // the target is not set.
    const char* field;
    const char* member;  // TrainerTargetEnum member
    // A null pointer marks the event-stream target, for which sim_info and protocol give fixed
    // texts; the code must test it before using it as an attribute name.
    const char* info;    // field of the target record that sim_info reports
};
// The fixed target order: the first set target decides every computed value.
constexpr TargetKind kTargets[] = {
    {"local", "LOCAL", "address"},
    {"docker", "DOCKER", "image"},
    {"kubernetes", "KUBERNETES", "image"},
    {"kubernetes_job", "KUBERNETES_JOB", "image"},
    {"tarvo", "TARVO", "image"},
    {"v2", "V2", nullptr},
};

// Raises a plain Python Exception. Being declared as not returning, it lets the callers use the
// target pointer right after their null check.
[[noreturn]] void no_compute_type() {
    PyErr_SetString(PyExc_Exception, kNoComputeType);
    throw py::python_error();
}

// Walks the table in order and returns the first entry whose field is not None, or null when none
// is set. With docker and v2 both set the result is docker. The pointer refers to the constant
// table, so it stays valid after the call.
const TargetKind* first_set(py::handle self) {
    for (const auto& t : kTargets)
        if (!self.attr(t.field).is_none()) return &t;
    return nullptr;
}

// Builds TrainerTargetConfig and returns the class, which trainer_records needs as a field type
// and for its default target.
py::object target_config(py::module_& m) {
    py::object enum_cls = kit::import("tarvo_core.trainer_target_enum").attr("TrainerTargetEnum");
    m.attr("TrainerTargetEnum") = enum_cls;

    kit::Record cc(m, "TrainerTargetConfigConfig");
    cc.doc("The time limits the resource managers apply to every target, in seconds.\n\n"
           "``sim_timeout`` (default 300) is how long a new simulator may take to become\n"
           "ready, ``watchdog_timeout`` (default 600) the limit handed to their\n"
           "watchdog.");
    cc.field("sim_timeout", b("int"), py::int_(300));
    cc.field("watchdog_timeout", b("int"), py::int_(600));
    py::object cc_cls = cc.finish();

    // This list runs parallel to kTargets: entry i gives the module and class for the field
    // kTargets[i].field. At index 3, for example, kubernetes_job meets
    // TrainerTargetKubernetesJobConfig. A new target goes into both tables at the same position;
    // otherwise a field gets another target's record type.
    static constexpr std::pair<const char*, const char*> records[] = {
        {"trainer_target_local", "TrainerTargetLocalConfig"},
        {"trainer_target_docker", "TrainerTargetDockerConfig"},
        {"trainer_target_kubernetes", "TrainerTargetKubernetesConfig"},
        {"trainer_target_kubernetes_job", "TrainerTargetKubernetesJobConfig"},
        {"trainer_target_tarvo", "TrainerTargetTarvoConfig"},
        {"trainer_target_v2", "TrainerTargetV2Config"},
    };
    kit::Record r(m, "TrainerTargetConfig");
    r.doc("The compute target of a run and the time limits applied to every target.");
    for (std::size_t i = 0; i < std::size(records); ++i) {
        // The module path is kept in a local string so that the pointer from c_str() stays valid
        // during the import.
        std::string module = std::string("tarvo_core.config.") + records[i].first;
        py::object cls = kit::import(module.c_str()).attr(records[i].second);
        m.attr(records[i].second) = cls;
        // The targets are independent optional fields, so several can be set at once; the table
        // order then settles which one counts.
        r.field(kTargets[i].field, opt(cls), py::none());
    }
    r.field("config", cc_cls, kit::factory(cc_cls));

    // Unlike type and protocol below, this value does not raise when no target is set, so it can
    // be read from an incomplete configuration, for a message for example.
    r.computed("sim_info", opt(b("str")), [](py::object self) -> py::object {
        const TargetKind* t = first_set(self);
        if (!t) return py::str(kUnknownSimInfo);
        // Has to come before the next line, which uses the info pointer as an attribute name.
        if (!t->info) return py::str(kV2SimInfo);
        return self.attr(t->field).attr(t->info);
    }, kit::doc("What the simulators of the first target set run on.\n\n"
                "The local target's address, the image of a Docker, Kubernetes, Kubernetes\n"
                "job or cloud target, \"v2-event-based\" for the event-stream target,\n"
                "\"Unknown\" when none is set."));
    // The enum class is captured by value, so the lambda keeps its own reference to it after
    // target_config has returned.
    r.computed("type", enum_cls, [enum_cls](py::object self) -> py::object {
        const TargetKind* t = first_set(self);
        if (!t) no_compute_type();
        return enum_cls.attr(t->member);
    }, kit::doc("The ``TrainerTargetEnum`` member of the first target set.\n\n"
                "Raises:\n"
                "    Exception: If no target is set."));
    r.computed("protocol", opt(b("str")), [](py::object self) -> py::object {
        const TargetKind* t = first_set(self);
        if (!t) no_compute_type();
        if (!t->info) return py::str(kV2Protocol);
        // The targets other than v2 supply this from their own record, so each of those records
        // needs a protocol attribute.
        return self.attr(t->field).attr("protocol");
    }, kit::doc("The protocol of the first target set (\"redis-stream\" for the event-stream "
                "target).\n\n"
                "Raises:\n"
                "    Exception: If no target is set."));
    return r.finish();
}

// ---- learning, resources, model ----------------------------------------------------------

void learning_records(py::module_& m) {
    py::object mod = m.attr("__name__");
    // Text members let the algorithm be compared with, or passed on as, a plain "PPO" or "DQN".
    py::object algo = make_enum(m, "RLAlgorithm", {{"PPO", "PPO"}, {"DQN", "DQN"}}, true,
                                "The learning algorithm of a skill (its members are texts).");

    kit::Record l(m, "LearningConfig");
    l.doc("How a skill learns.\n\n"
          "The algorithm (``rl_algo``, PPO by default), batch and replay buffer sizes,\n"
          "warm-up, and the optimiser settings (``gamma``, ``learning_rate``, gradient\n"
          "clipping); a None value leaves the setting to the learning library.");
    l.field("training_cycles", opt(b("int")), py::none());
    // Leaving the field out gives 4000, while an explicit None is kept as None. The two mean
    // different things for the optional settings here that have a number as their default.
    l.field("train_batch_size", opt(b("int")), py::int_(4000));
    l.field("replay_buffer_size", opt(b("int")), py::int_(50000));
    l.field("needs_warmup", b("bool"), py::bool_(false));
    l.field("gamma", opt(b("float")), py::none());
    l.field("learning_rate", opt(b("float")), py::none());
    l.field("train_batch_size_per_learner", opt(b("int")), py::none());
    // Takes a number or a text, and the text is not limited to particular words here; grad_clip_by
    // is a separate field and no rule ties the two together.
    l.field("grad_clip", opt(union_of({b("float"), b("str")})), py::none());
    l.field("grad_clip_by", opt(b("str")), py::none());
    l.field("rl_algo", algo, algo.attr("PPO"));
    l.finish();

    kit::Record r(m, "ResourcesConfig");
    r.doc("The compute a skill trains with.\n\n"
          "Rollout and learner workers, environments per worker, CPUs and GPUs per\n"
          "worker, the rollout fragment length and the sampling time limits.");
    r.field("workers", b("int"), py::int_(1));
    r.field("learner_workers", b("int"), py::int_(0));
    r.field("envs_per_worker", b("int"), py::int_(1));
    // The CPU and GPU amounts are floats, so a fraction such as 0.5 is a valid share; None is
    // accepted too.
    r.field("num_cpus_per_worker", opt(b("float")), py::float_(1.0));
    r.field("num_gpus_per_worker", opt(b("float")), py::float_(0.0));
    r.field("num_cpus_per_learner_worker", opt(b("float")), py::float_(1.0));
    r.field("num_gpus_per_learner_worker", opt(b("float")), py::float_(0.0));
    r.field("remote_worker_envs", b("bool"), py::bool_(false));
    // The field is a count or a text because its default is the text "auto"; code that calculates
    // with it has to handle both.
    r.field("rollout_fragment_length", opt(union_of({b("int"), b("str")})), py::str("auto"));
    r.field("sample_timeout_s", opt(b("float")), py::float_(500.0));
    r.field("sample_timeout_s_max", opt(b("float")), py::float_(1000.0));
    r.finish();

    kit::Record mc(m, "ModelConfig");
    mc.doc("A skill's model.\n\n"
           "Where its checkpoints are kept (``checkpoint_uri``) and the sizes of its\n"
           "fully connected layers (``fc_layers``, default [256, 256]).");
    mc.field("checkpoint_uri", opt(b("str")), py::str("/tmp/tarvo"));
    // The factory builds a new list on each call, so appending a layer to one record's default
    // leaves later records at two layers of 256.
    mc.field("fc_layers", list_of(b("int")),
             factory_of(mod, "default_fc_layers", []() {
                 py::list layers;
                 layers.append(256);
                 layers.append(256);
                 return layers;
             }));
    mc.finish();
}

// ---- model input and output --------------------------------------------------------------

constexpr const char* kSpaceFields[] = {"sensor_space", "action_space"};

// Declares ModelIOConfig, which converts in both directions: the constructor turns JSON space
// forms into live spaces and the serializer turns them back. CLSSchema is declared here as well.
void model_io_records(py::module_& m) {
    py::object mod = m.attr("__name__");
    kit::Record r(m, "ModelIOConfig");
    r.doc("A skill's sensor and action spaces: live spaces in use, JSON space forms when written.");
    r.config(py::dict(py::arg("arbitrary_types_allowed") = true));
    // The annotation accepts whatever is given, so pydantic neither checks nor converts a space;
    // the constructor below does the conversion.
    r.field("sensor_space", opt(any_type()), py::none());
    r.field("action_space", opt(any_type()), py::none());
    r.field("custom_action_space", b("bool"), py::bool_(false));
    r.field("custom_sensor_space", b("bool"), py::bool_(false));
    r.field("filtered_sensor_space", list_of(b("str")), new_list());
    // Present when pydantic builds the class, so nested mappings are built through it too.
    r.pre("__init__",
          kit::function(
              mod, "__init__", "ModelIOConfig.__init__",
              [](py::object self, py::kwargs data) {
                  // Looked up when a record is built and not when this module loads, so the spaces
                  // module need not be ready during the set-up.
                  py::object from_json = kit::lazy("tarvo_core.spaces", "from_json").get();
                  for (const char* key : kSpaceFields) {
                      // An absent key stays absent, so pydantic fills in the default and does not
                      // count the field as set.
                      if (!data.contains(key)) continue;
                      py::object v = data[key];
                      // Only a dictionary is taken as a JSON form; a live space or None goes on as
                      // it is. The new value is stored in this call's own keywords, not in the
                      // mapping they came from.
                      if (PyDict_Check(v.ptr())) data[key] = from_json(v);
                  }
                  kit::base_model().attr("__init__")(self, **data);
              },
              py::arg("self")));
    // A plain serializer replaces pydantic's own output completely, so a field added to this
    // record also has to be added here or it will be missing from the written form.
    r.serializer(
        "plain", "serialize_model_config",
        [](py::object self) {
        py::dict out;
        for (const char* key : kSpaceFields) {
            py::object space = self.attr(key);
            // A space that is not None must have a to_json method. The dictionary it gives is what
            // the constructor turns back into a live space when the written form is read.
            out[key] = space.is_none() ? py::object(py::none()) : space.attr("to_json")();
        }
        for (const char* key :
             {"custom_action_space", "custom_sensor_space", "filtered_sensor_space"})
            out[key] = self.attr(key);
        return out;
        },
        kit::doc("The written form of the record.\n\n"
                 "Each space as its JSON form (None stays None), then the\n"
                 "``custom_action_space``, ``custom_sensor_space`` and\n"
                 "``filtered_sensor_space`` fields."));
    r.finish();

    kit::Record cls(m, "CLSSchema");
    cls.doc("A class sent by value: its name, module, encoded source and dependencies.");
    // The name, source and dependencies are required, while the module may be unknown and is then
    // None.
    cls.field("cls_name", b("str"));
    cls.field("cls_module", opt(b("str")), py::none());
    cls.field("cls_src", b("str"));
    cls.field("cls_deps", list_of(b("str")));
    cls.finish();
}

// ---- goals -------------------------------------------------------------------------------

enum class GoalField {
    // One enumerator is one field with its annotation and default. target and target_or_text both
    // declare the field target and differ in whether a text is accepted, so a goal lists one of
    // them.
    type, sensor_name, name, stop_value, target, target_or_text, tolerance, stop_steps, scale,
    boundary_left, boundary_right, boundary_is_relative, should_terminate_in_boundary,
};

void goal_records(py::module_& m) {
    // The array type has no built-in pydantic schema, which is why the goal records that use this
    // union need the arbitrary-types setting below.
    py::object real = union_of({b("float"), b("int"), kit::import("numpy.typing").attr("NDArray")});
    m.attr("RealValueType") = real;
    py::object opt_real = opt(real);
    // Allows a text as target besides a number or an array; the maintain, approach and avoid goals
    // use it, while minimize and maximize take no text.
    py::object real_or_text = opt(union_of({real, b("str")}));
    py::dict arbitrary(py::arg("arbitrary_types_allowed") = true);

    // Builds one goal record from a name, a docstring and a list of fields, declares the fields in
    // list order, and returns the finished class. It captures by reference, which is fine because
    // it is called only inside this function.
    auto goal = [&](const char* name, const char* doc, std::initializer_list<GoalField> fields) {
        kit::Record r(m, name);
        r.doc(doc);
        r.config(arbitrary);
        for (GoalField f : fields) {
            switch (f) {
                // type is a required free text and not a fixed word per goal. pydantic therefore
                // cannot use it to choose between goal kinds; the choice rests on which fields a
                // mapping sets.
                case GoalField::type: r.field("type", b("str")); break;
                case GoalField::sensor_name: r.field("sensor_name", b("str")); break;
                case GoalField::name: r.field("name", opt(b("str")), py::str("")); break;
                case GoalField::stop_value: r.field("stop_value", opt_real, py::none()); break;
                case GoalField::target: r.field("target", opt_real, py::none()); break;
                case GoalField::target_or_text: r.field("target", real_or_text, py::none()); break;
                // Leaving tolerance out means 0.1, while an explicit None is kept as None; scale
                // works the same way with 1.0.
                case GoalField::tolerance: r.field("tolerance", opt_real, py::float_(0.1)); break;
                case GoalField::stop_steps: r.field("stop_steps", opt(b("int")), py::none()); break;
                case GoalField::scale: r.field("scale", opt_real, py::float_(1.0)); break;
                case GoalField::boundary_left:
                    r.field("boundary_left", opt_real, py::none());
                    break;
                case GoalField::boundary_right:
                    r.field("boundary_right", opt_real, py::none());
                    break;
                case GoalField::boundary_is_relative:
                    r.field("boundary_is_relative", opt(b("bool")), py::bool_(false));
                    break;
                case GoalField::should_terminate_in_boundary:
                    r.field("should_terminate_in_boundary", opt(b("bool")), py::bool_(false));
                    break;
            }
        }
        return r.finish();
    };
    using F = GoalField;
    // This goal has no scale field, so a mapping that sets scale counts one field more for the
    // other sensor goals than for this one.
    py::object minimize = goal("MinimizeGoalSchema",
                               "A goal that drives the sensor ``sensor_name`` as low as it "
                               "can.\n\n"
                               "It goes down to ``target``, within ``tolerance``.",
                               {F::type, F::sensor_name, F::name, F::stop_value, F::target,
                                F::tolerance, F::stop_steps});
    py::object maintain = goal("MaintainGoalSchema",
                               "A goal that keeps the sensor ``sensor_name`` at a target value "
                               "or inside boundaries.\n\n"
                               "The target is ``target`` within ``tolerance``; the\n"
                               "boundaries are ``boundary_left`` to ``boundary_right``.",
                               {F::type, F::sensor_name, F::name, F::stop_value, F::target_or_text,
                                F::tolerance, F::stop_steps, F::scale, F::boundary_left,
                                F::boundary_right, F::boundary_is_relative});
    py::object maximize = goal("MaximizeGoalSchema",
                               "A goal that drives the sensor ``sensor_name`` as high as it "
                               "can.\n\n"
                               "It goes up to ``target``, within ``tolerance``.",
                               {F::type, F::sensor_name, F::name, F::stop_value, F::target,
                                F::tolerance, F::stop_steps, F::scale});
    // Has the same set of fields as the maintain goal, in another order. A mapping therefore fits
    // both equally well, and their places in the union below decide.
    py::object approach = goal("ApproachGoalSchema",
                               "A goal that brings the sensor ``sensor_name`` to a target value "
                               "or into boundaries.\n\n"
                               "The target is ``target`` within ``tolerance``; the\n"
                               "boundaries are ``boundary_left`` to ``boundary_right``.",
                               {F::type, F::sensor_name, F::name, F::stop_value, F::target_or_text,
                                F::tolerance, F::stop_steps, F::boundary_left, F::boundary_right,
                                F::boundary_is_relative, F::scale});
    // Compared with approach, this goal lacks stop_steps and adds should_terminate_in_boundary;
    // these two fields are what can tip a mapping one way or the other.
    py::object avoid = goal("AvoidGoalSchema",
                            "A goal that keeps the sensor ``sensor_name`` away from a target "
                            "value or boundaries.\n\n"
                            "The target is ``target``; the boundaries are ``boundary_left``\n"
                            "to ``boundary_right``, and an episode may end inside them\n"
                            "(``should_terminate_in_boundary``).",
                            {F::type, F::sensor_name, F::name, F::scale, F::stop_value,
                             F::target_or_text, F::tolerance, F::boundary_left, F::boundary_right,
                             F::boundary_is_relative, F::should_terminate_in_boundary});

    kit::Class strategy(m, "GoalCoordinationStrategy");
    strategy.doc("How a coordinated goal combines its goals.");
    // These are plain integers on an ordinary class, matching the integer field
    // goals_coordination_strategy, whose default 1 is AND.
    strategy.attr("AND", py::int_(1));
    strategy.attr("OR", py::int_(2));
    strategy.attr("THEN", py::int_(3));
    strategy.finish();

    // The coordinated record refers to itself through the goal union: built with a forward
    // reference, completed once the union exists. No caller frame is captured for resolving it.
    kit::Record co(m, "CoordinatedGoalSchema");
    co.doc("A goal made of other goals (``goals``).\n\n"
           "They are combined by ``goals_coordination_strategy`` (a\n"
           "``GoalCoordinationStrategy`` value, AND by default) and optionally weighted.");
    co.kwarg("__pydantic_reset_parent_namespace__", py::bool_(false));
    co.config(arbitrary);
    co.field("type", b("str"));
    // The name GoalSchema cannot be resolved yet, so the class stays incomplete after finish() and
    // can check its goals only after the rebuild below.
    co.field("goals", list_of(kit::typing("ForwardRef")("GoalSchema")), new_list());
    co.field("goals_coordination_strategy", b("int"), py::int_(1));
    // Leaving the weights out gives an empty list and not None, so code that asks whether weights
    // were given has to treat both as absent.
    co.field("weights", opt(list_of(union_of({b("float"), b("int")}))), new_list());
    py::object coordinated = co.finish();

    // A mapping element takes the kind that sets most of its fields, the earlier kind on a tie
    // (pydantic's smart union). Avoid sits right after approach: a mapping becomes an avoid record
    // only when it sets more avoid fields than approach fields, as an avoid goal's own mapping
    // (with should_terminate_in_boundary) does; the other kinds' mappings read as approach.
    py::object goal_union =
        union_of({approach, avoid, coordinated, maintain, maximize, minimize});
    // With type, sensor_name and target alone, the five sensor goals tie at three fields and
    // approach wins as the first. With type and goals, only the coordinated record fits, because
    // the others require sensor_name.
    m.attr("GoalSchema") = goal_union;
    py::dict ns;
    ns["GoalSchema"] = goal_union;
    // Resolves the forward reference against the union that contains this class, so coordinated
    // goals can be nested in one another. It must run before another record uses the union to
    // check values.
    coordinated.attr("model_rebuild")(py::arg("_types_namespace") = ns);

    kit::Record impl(m, "SkillImplDataSchema");
    impl.doc("Implementation data of a skill described by JSON: guidance, goals, constraints.");
    impl.field("guidance", opt(b("dict")), py::none());
    // A missing value gives an empty list, while guidance and constraints default to None. The
    // elements are read through the goal union, so plain mappings become goal records here.
    impl.field("goals", opt(list_of(goal_union)), new_list());
    impl.field("constraints", opt(list_of(b("dict"))), py::none());
    impl.finish();
}

}  // namespace

// The order matters in two places: TrainerEnvConfig must be on the module before trainer_records
// reads it, and the target class must exist before it is passed on. The learning, model and goal
// records do not depend on one another.
KIT_MODULE(runbook, m) {
    m.doc() = "Run configuration, target, learning, model input/output and goal records.";
    m.attr("TrainerEnvConfig") =
        kit::import("tarvo_core.config.trainer_env").attr("TrainerEnvConfig");
    py::object target = target_config(m);
    trainer_records(m, target);
    learning_records(m);
    model_io_records(m);
    goal_records(m);
}
