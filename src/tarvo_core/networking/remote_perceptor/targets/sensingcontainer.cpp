// Remote component target: the server runs as a Docker container of the fixed image tarvoinc/remote-perceptor:latest.
#include <kit/kit.hpp>

#include "dockertarget.hpp"

namespace py = kit::py;

KIT_MODULE(sensingcontainer, m) {
    m.doc() = "RemotePerceptorDocker: a remote component server run as a Docker container of its fixed image.";
    m.attr("logger") = kit::logger("tarvo_core.networking.remote_perceptor.targets.sensingcontainer");
    py::object strategy = dockertarget::strategy();
    // The same strategy object is published as SimStrategy and used as the base class below, so
    // code that tests against SimStrategy accepts RemotePerceptorDocker.
    m.attr("SimStrategy") = strategy;
    kit::Class c(m, "RemotePerceptorDocker", {strategy});
    c.doc("Runs the server of image tarvoinc/remote-perceptor:latest as a Docker container named by the resource id.");
    // The shared dockertarget code fills in the methods, and this has to happen between opening
    // the class and finish().
    dockertarget::define(c, {"tarvo_core.networking.remote_perceptor.targets.sensingcontainer", "tarvoinc/remote-perceptor:latest", false, true, "latest"}, m,
                         dockertarget::default_resource_config());
    c.finish();
}
