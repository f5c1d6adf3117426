// Remote perceptor launch tools: isolation server starts and stops, clients, benchmark.
#include <remotelaunch.hpp>

namespace {
constexpr remotelaunch::Component kComponent{
    {"tarvo_core.networking.remote_perceptor.sensinghosttools", "_component_client", 1707,
     "/tmp/tarvo"},
    "tarvo_core.networking.remote_perceptor",
    "my-sim-id",
    /*url_clients=*/true,
    /*wiretools_first=*/true,
    /*package_path=*/false};
void anchor() {}
}  // namespace

PYBIND11_MODULE(sensinghosttools, m) {
    m.doc() =
        "Remote perceptor launch tools: isolation server starts and stops, clients, benchmark.";
    remotelaunch::define(m, kComponent,
                         launchcore::own_folder(reinterpret_cast<const void*>(&anchor)));
}
