// Silences library deprecation notices: log filters on the libraries' loggers and warning rules.
#include <kit/kit.hpp>

#include <utility>
#include <vector>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.utils.cautiontools";

using Fragments = std::vector<const char*>;

const std::vector<std::pair<const char*, Fragments>>& fragment_table() {
    static const std::vector<std::pair<const char*, Fragments>> table = {
        {"ray.rllib.utils.deprecation",
         {
             "`DirectStepOptimizer` has been deprecated",
             "`ray.rllib.models.torch.torch_modelv2.TorchModelV2` has been deprecated. Use "
             "`ray.rllib.core.rl_module.rl_module.RLModule` instead.",
             "`ray.rllib.models.torch.fcnet.FullyConnectedNetwork` has been deprecated.",
             "`ValueNetworkMixin` has been deprecated.",
             "`LearningRateSchedule` has been deprecated.",
             "`EntropyCoeffSchedule` has been deprecated.",
             "`KLCoeffMixin` has been deprecated.",
             "`ray.rllib.models.torch.torch_action_dist.TorchDiagGaussian` has been deprecated. "
             "Use `ray.rllib.models.torch.torch_distributions.TorchDiagGaussian` instead.",
             "`ray.rllib.models.torch.torch_action_dist.TorchDistributionWrapper` has been "
             "deprecated. Use `ray.rllib.models.torch.torch_distributions.` instead.",
             "`ray.rllib.execution.train_ops.multi_gpu_train_one_step` has been deprecated.",
             "`AlgorithmConfig.rl_module(_enable_rl_module_api=..)` has been deprecated. Use "
             "`AlgorithmConfig.api_stack(enable_rl_module_and_learner=..)` instead. This will "
             "raise an error in the future!",
             "`set_weights` has been deprecated. Use `SingleAgentEnvRunner.set_state()` instead. "
             "This will raise an error in the future!",
             "`AlgorithmConfig.rl_module(_enable_rl_module_api=True|False)` has been deprecated. "
             "Use `AlgorithmConfig.experimental(_enable_new_api_stack=True|False)` instead. This "
             "will raise an error in the future!",
             "`AlgorithmConfig.env_task_fn` has been deprecated. The `env_task_fn` API is not "
             "supported on the new API stack! Curriculum learning should instead be implemented "
             "solely via custom callbacks. Check out our curriculum learning example script for "
             "more information: "
             "https://github.com/ray-project/ray/blob/master/rllib/examples/curriculum/"
             "curriculum_learning.py This will raise an error in the future!",
         }},
        {"ray.rllib.algorithms.algorithm_config",
         {
             "Setting `exploration_config={}` because you set `_enable_rl_module_api=True`. When "
             "RLModule API are enabled, exploration_config can not be set.",
             "Setting `exploration_config={'type': 'StochasticSampling'}` because you set "
             "`_enable_rl_module_api=False`. This exploration config was restored from a prior "
             "exploration config that was overriden when setting `_enable_rl_module_api=True`.",
         }},
        {"ray.tune.utils.util",
         {
             "Install gputil for GPU system monitoring.",
             "Install psutil to monitor system performance.",
         }},
        {"ray._private.worker", {"Started a local Ray instance"}},
        {"ray.tune.trainable.trainable",
         {"If your trainable is slow to initialize, consider setting reuse_actors=True to reduce "
          "actor creation overheads."}},
    };
    return table;
}

bool keep_record(py::object self, py::object record) {
    py::object message = record.attr("getMessage")();
    for (auto fragment : py::iter(self.attr("filter_warnings")))
        if (py::contains(message, fragment)) return false;
    return true;
}

py::object make_filter_class() {
    kit::Class c(py::str(kModule), "DeprecationFilter",
                 {kit::import("logging").attr("Filter")});
    c.doc("Drops the log records that contain one of its message fragments.");
    c.def("__init__", [](py::object self, py::object filter_warnings) {
        self.attr("filter_warnings") = filter_warnings;
    }, py::arg("filter_warnings"));
    c.def("filter", &keep_record, py::arg("record"));
    py::object cls = c.finish(false);
    cls.attr("__qualname__") = py::str("apply.<locals>.DeprecationFilter");
    return cls;
}

void apply() {
    py::object filter_cls = make_filter_class();
    py::object logging = kit::import("logging");
    py::dict table = kit::import(kModule).attr("filter_warnings");
    for (auto item : table)
        logging.attr("getLogger")(item.first).attr("addFilter")(filter_cls(item.second));
    py::object filterwarnings = kit::import("warnings").attr("filterwarnings");
    py::object builtins = kit::import("builtins");
    filterwarnings("ignore", py::arg("category") = builtins.attr("DeprecationWarning"));
    filterwarnings("ignore", py::arg("category") = builtins.attr("UserWarning"),
                   py::arg("module") = "sklearn");
    filterwarnings("ignore", py::arg("category") = builtins.attr("UserWarning"),
                   py::arg("module") = "gymnasium");
    filterwarnings("ignore", py::arg("category") = builtins.attr("RuntimeWarning"),
                   py::arg("module") = "numpy");
    filterwarnings("ignore", py::arg("module") = "ray");
    filterwarnings("ignore", py::arg("category") = builtins.attr("DeprecationWarning"),
                   py::arg("message") = "`np.bool8` is a deprecated alias for `np.bool_`.");
}

}  // namespace

KIT_MODULE(cautiontools, m) {
    m.doc() = "Warning rules and log filters for library deprecation noise.";
    m.attr("gym") = kit::import("gymnasium");
    py::dict table;
    for (const auto& [name, fragments] : fragment_table()) {
        py::list l;
        for (const char* f : fragments) l.append(f);
        table[py::str(name)] = l;
    }
    m.attr("filter_warnings") = table;
    kit::def(m, "apply", &apply,
             kit::doc("Silence library deprecation noise, process-wide.\n\n"
                      "Adds a filter to each logger named in ``filter_warnings`` that drops\n"
                      "the records containing one of its fragments, and installs warning\n"
                      "rules that hide deprecation warnings and some warnings of gymnasium,\n"
                      "numpy and ray. Each call adds its filters anew.\n\n"
                      "Returns:\n"
                      "    None."));
}
