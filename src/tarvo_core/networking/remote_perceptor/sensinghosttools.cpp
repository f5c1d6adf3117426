// Remote perceptor launch tools: isolation servers, clients, benchmark, demo container.
#include <remotelaunch.hpp>

namespace {
// These values are all that sets this module apart; remotelaunch::define turns them into the
// module's functions, so a change here alters launch behaviour without touching any logic.
constexpr remotelaunch::Component kComponent{
    {"tarvo_core.networking.remote_perceptor.sensinghosttools", "_component_client", 1707,
     "/tmp/tarvo"},
    "tarvo_core.networking.remote_perceptor",
    "my-sim-id",
    /*url_clients=*/true,
    /*wiretools_first=*/true,
    /*package_path=*/false,
    /*image=*/"tarvo/sim-cicd",
    "../../tests/config/docker/sim-demo/Dockerfile",
    "../../../../",
    /*dir_sim=*/"tarvo_core/tests/config/docker/sim-demo",
    "Building the sim image 'sim-cicd'",
    /*build_log_image=*/false,
    "Starting the sim container"};
// Only its address is used: own_folder receives it as a pointer into this very binary. The body
// has nothing to do.
void anchor() {}
}  // namespace

KIT_MODULE(sensinghosttools, m) {
    m.doc() =
        "Remote perceptor launch tools: isolation servers, clients, benchmark, demo container.";
    remotelaunch::define(m, kComponent,
                         launchcore::own_folder(reinterpret_cast<const void*>(&anchor)));
}
