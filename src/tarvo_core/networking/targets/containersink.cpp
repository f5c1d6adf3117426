// The Docker target: one server as a container of `image` on the local engine, at localhost and
// the assigned port. Subclasses choose the image.
#include <kit/kit.hpp>

#include "dockertarget.hpp"

namespace py = kit::py;

KIT_MODULE(containersink, m) {
    m.doc() = "Docker target base: a server run as a container on the local engine.";
    m.attr("logger") = kit::logger("tarvo_core.networking.targets.containersink");
    py::object strategy = dockertarget::strategy();
    m.attr("SimStrategy") = strategy;
    kit::Class c(m, "BaseDockerTarget", {strategy});
    c.doc("Runs one server as a Docker container named by the resource id; `image` is set by "
          "subclasses.");
    dockertarget::define(c, {"tarvo_core.networking.targets.containersink", nullptr, true, false,
                             "latest"},
                         m, dockertarget::default_resource_config());
    c.finish();
}
