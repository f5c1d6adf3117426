// Remote controller launch tools: isolation servers, clients, benchmark, demo container.
#include <remotelaunch.hpp>

namespace {
constexpr remotelaunch::Component kComponent{
    {"tarvo_core.networking.remote_controller.steerhosttools", "_component_client", 1708,
     "/tmp/tarvo"},
    "tarvo_core.networking.remote_controller",
    "my-controller-id",
    /*url_clients=*/false,
    /*wiretools_first=*/false,
    /*package_path=*/true,
    /*image=*/"tarvoinc/remote-controller-cicd",
    "isolation_server/Dockerfile",
    "isolation_server",
    /*dir_sim=*/nullptr,
    "Building the remote controller image '%s'",
    /*build_log_image=*/true,
    "Starting the remote controller container"};
void anchor() {}
}  // namespace

KIT_MODULE(steerhosttools, m) {
    m.doc() =
        "Remote controller launch tools: isolation servers, clients, benchmark, demo container.";
    remotelaunch::define(m, kComponent,
                         launchcore::own_folder(reinterpret_cast<const void*>(&anchor)));
}
