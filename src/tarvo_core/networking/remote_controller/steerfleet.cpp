// Remote controller manager: controllers run as Docker containers, or as pods on Kubernetes jobs.
#include "componentfleet.hpp"

namespace {

componentfleet::Kind g_kind{
    "tarvo_core.networking.remote_controller.steerfleet",
    "RemoteControllerMgr",
    "Manages the run's remote controllers and attaches their clients.",
    "remote-controller",
    "tarvo_core.networking.remote_controller.client",
    {{"KUBERNETES_JOB", "tarvo_core.networking.remote_controller.targets",
      "RemoteControllerKubernetes"},
     {nullptr, "tarvo_core.networking.remote_controller.targets", "RemoteControllerDocker"},
     {}},
    2,
    false,
    true,
};

}  // namespace

KIT_MODULE(steerfleet, m) {
    m.doc() = "Remote controller manager of a training run.";
    componentfleet::bind(m, g_kind);
}
