// Remote skill launch tools: isolation servers, clients, benchmark, demo container.
#include <remotelaunch.hpp>

namespace {
constexpr remotelaunch::Component kComponent{
    {"tarvo_core.networking.remote_skill.abilityhosttools", "_component_client", 1706,
     "/tmp/tarvo"},
    "tarvo_core.networking.remote_skill",
    "my-sim-id",
    /*url_clients=*/false,
    /*wiretools_first=*/false,
    /*package_path=*/true,
    /*image=*/"tarvoinc/remote-skill-cicd",
    "isolation_server/Dockerfile",
    "isolation_server",
    /*dir_sim=*/nullptr,
    "Building the remote skill image '%s'",
    /*build_log_image=*/true,
    "Starting the remote skill container"};
void anchor() {}
}  // namespace

KIT_MODULE(abilityhosttools, m) {
    m.doc() = "Remote skill launch tools: isolation servers, clients, benchmark, demo container.";
    remotelaunch::define(m, kComponent,
                         launchcore::own_folder(reinterpret_cast<const void*>(&anchor)));
}
