// Remote skill launch tools: isolation server starts and stops, clients, benchmark.
#include <remotelaunch.hpp>

namespace {
constexpr remotelaunch::Component kComponent{
    {"tarvo_core.networking.remote_skill.abilityhosttools", "_component_client", 1706,
     "/tmp/tarvo"},
    "tarvo_core.networking.remote_skill",
    "my-sim-id",
    /*url_clients=*/false,
    /*wiretools_first=*/false,
    /*package_path=*/true};
void anchor() {}
}  // namespace

PYBIND11_MODULE(abilityhosttools, m) {
    m.doc() = "Remote skill launch tools: isolation server starts and stops, clients, benchmark.";
    remotelaunch::define(m, kComponent,
                         launchcore::own_folder(reinterpret_cast<const void*>(&anchor)));
}
