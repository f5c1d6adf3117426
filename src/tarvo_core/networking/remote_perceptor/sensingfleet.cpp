// Remote perceptor manager: perceptors run as Docker containers, or as pods on Kubernetes jobs.
#include "componentfleet.hpp"

namespace {

componentfleet::Kind g_kind{
    "tarvo_core.networking.remote_perceptor.sensingfleet",
    "RemotePerceptorMgr",
    "Manages the run's remote perceptors and attaches their clients.",
    "remote-perceptor",
    "tarvo_core.networking.remote_perceptor.client",
    {{"KUBERNETES_JOB", "tarvo_core.networking.remote_perceptor.targets",
      "RemotePerceptorKubernetes"},
     {nullptr, "tarvo_core.networking.remote_perceptor.targets", "RemotePerceptorDocker"},
     {}},
    2,
    false,
    false,
};

}  // namespace

KIT_MODULE(sensingfleet, m) {
    m.doc() = "Remote perceptor manager of a training run.";
    componentfleet::bind(m, g_kind);
}
