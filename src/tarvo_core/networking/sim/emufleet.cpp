// Simulator manager: the pool's target class follows the run's target kind, and clients of the
// simulator transport are attached to pooled simulators.
#include "componentfleet.hpp"

namespace {

componentfleet::Kind g_kind{
    "tarvo_core.networking.sim.emufleet",
    "SimMgr",
    "Manages all simulators in use. Meant to run as one actor that many callers reach; it only "
    "starts simulators and attaches clients (a client then talks to its simulator directly). "
    "Its methods are synchronous towards the outside; with very many callers (e.g. 1000) every "
    "call lands on this one manager, which still owns the life cycle of every simulator.",
    "sim",
    "tarvo_core.networking.sim.client",
    {{"DOCKER", "tarvo_core.networking.sim.targets.emucontainer", "SimDocker"},
     {"KUBERNETES_JOB", "tarvo_core.networking.sim.targets.emupod", "SimKubernetes"},
     {"LOCAL", "tarvo_core.networking.sim.targets.emuinplace", "SimLocal"}},
    3,
    true,
    false,
};

}  // namespace

KIT_MODULE(emufleet, m) {
    m.doc() = "Simulator manager of a training run.";
    componentfleet::bind(m, g_kind);
}
