// Simulator launch tools: server starts and stops, clients, benchmark.
#include <simlaunch.hpp>

namespace {
constexpr launchcore::Desc kDesc{"tarvo_core.networking.sim.emutools", "_sim_client", 1337,
                                 "/tmp/tarvo"};
void anchor() {}
}  // namespace

KIT_MODULE(emutools, m) {
    m.doc() = "Simulator launch tools: server starts and stops, clients, benchmark.";
    simlaunch::define(m, kDesc, launchcore::own_folder(reinterpret_cast<const void*>(&anchor)),
                      false);
}
