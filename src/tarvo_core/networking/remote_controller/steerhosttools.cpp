// Remote controller launch tools: isolation server starts and stops, clients, benchmark.
#include <remotelaunch.hpp>

namespace {
constexpr remotelaunch::Component kComponent{
    {"tarvo_core.networking.remote_controller.steerhosttools", "_component_client", 1708,
     "/tmp/tarvo"},
    "tarvo_core.networking.remote_controller",
    "my-controller-id",
    /*url_clients=*/false,
    /*wiretools_first=*/false,
    /*package_path=*/true};
void anchor() {}
}  // namespace

PYBIND11_MODULE(steerhosttools, m) {
    m.doc() =
        "Remote controller launch tools: isolation server starts and stops, clients, benchmark.";
    remotelaunch::define(m, kComponent,
                         launchcore::own_folder(reinterpret_cast<const void*>(&anchor)));
}
