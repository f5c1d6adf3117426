// Remote component target: the server runs as a Docker container of the fixed image tarvoinc/remote-controller:latest.
#include <kit/kit.hpp>

#include "dockertarget.hpp"

namespace py = kit::py;

KIT_MODULE(steercontainer, m) {
    m.doc() = "RemoteControllerDocker: a remote component server run as a Docker container of its fixed image.";
    m.attr("logger") = kit::logger("tarvo_core.networking.remote_controller.targets.steercontainer");
    py::object strategy = dockertarget::strategy();
    m.attr("SimStrategy") = strategy;
    kit::Class c(m, "RemoteControllerDocker", {strategy});
    c.doc("Runs the server of image tarvoinc/remote-controller:latest as a Docker container named by the resource id.");
    dockertarget::define(c, {"tarvo_core.networking.remote_controller.targets.steercontainer", "tarvoinc/remote-controller:latest", false, true, "latest"}, m,
                         dockertarget::default_resource_config());
    c.finish();
}
