// Simulator launch tools: server starts and stops, clients, benchmark, example starters.
#include <simlaunch.hpp>

namespace {
constexpr launchcore::Desc kDesc{"tarvo_core.networking.sim.emuhosttools", "_sim_client", 1337,
                                 "/tmp/tarvo"};
void anchor() {}
}  // namespace

KIT_MODULE(emuhosttools, m) {
    m.doc() = "Simulator launch tools: server starts and stops, clients, benchmark.";
    simlaunch::define(m, kDesc, launchcore::own_folder(reinterpret_cast<const void*>(&anchor)),
                      true);
}
